#include "pkg/udpconnectors/remote_writers.h"

#include <gtest/gtest.h>

#include "pkg/udpconnectors/test_fakes.h"

namespace udpconnectors {
namespace {

using testing::RecordingWriter;

TEST(RemoteWriters, ReplacementUnderOneSSRCSurvivesTheOldWritersStop) {
  RemoteWriters table;
  tools::Done linkDone;
  auto first = std::make_shared<RecordingWriter>();
  auto second = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(table.Add(7, first, linkDone));
  ASSERT_FALSE(table.Add(7, second, linkDone));
  EXPECT_EQ(table.Get(7).value(), second);

  first->Stop();  // its watcher finds another writer under 7 and leaves it
  ASSERT_TRUE(table.Get(7).ok());
  EXPECT_EQ(table.Get(7).value(), second);

  second->Stop();
  EXPECT_TRUE(table.Get(7).error().Is(ErrWriterNotExist));
  EXPECT_EQ(table.Size(), 0u);
}

TEST(RemoteWriters, OneWriterUnderManySSRCsAndStoppedWriters) {
  RemoteWriters table;
  tools::Done linkDone;
  auto w = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(table.Add(1, w, linkDone));
  ASSERT_FALSE(table.Add(2, w, linkDone));
  EXPECT_EQ(table.Size(), 2u);
  w->Stop();
  EXPECT_EQ(table.Size(), 0u);

  // A writer that is already done is removed at once by its watcher.
  ASSERT_FALSE(table.Add(3, w, linkDone));
  EXPECT_TRUE(table.Get(3).error().Is(ErrWriterNotExist));
  EXPECT_TRUE(table.Get(4).error().Is(ErrWriterNotExist));
}

TEST(RemoteWriters, RefusesWritersOnceTheLinkIsDone) {
  RemoteWriters table;
  tools::Done linkDone;
  auto w = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(table.Add(1, w, linkDone));
  linkDone.Close();
  EXPECT_TRUE(table.Add(2, std::make_shared<RecordingWriter>(), linkDone).Is(ErrAlreadyDone));
  EXPECT_TRUE(table.Get(1).ok());  // stopping a link does not empty its table
  EXPECT_TRUE(table.Add(3, nullptr, tools::Done()));
}

TEST(RemoteWriters, TrackModeTakesOneWriterUntilItsWatcherRemovedIt) {
  RemoteWriters table(/*oneWriterOnly=*/true);
  tools::Done linkDone;
  auto first = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(table.Add(1, first, linkDone));
  EXPECT_TRUE(table.Add(1, std::make_shared<RecordingWriter>(), linkDone).Is(ErrTrackModeOneWriter));
  EXPECT_TRUE(table.Add(2, std::make_shared<RecordingWriter>(), linkDone).Is(ErrTrackModeOneWriter));
  first->Stop();
  EXPECT_FALSE(table.Add(2, std::make_shared<RecordingWriter>(), linkDone));
}

TEST(RemoteWriters, WatcherMayDropTheLastReferenceToItsWriter) {
  RemoteWriters table;
  tools::Done linkDone;
  auto w = std::make_shared<RecordingWriter>();
  std::weak_ptr<RecordingWriter> weak = w;
  tools::DonePtr done = w->Done();
  ASSERT_FALSE(table.Add(1, std::move(w), linkDone));
  done->Close();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace udpconnectors
