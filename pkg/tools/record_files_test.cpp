/*
 * Exercises the record-file helpers: time stamps rendered in the process's local zone, checks on
 * event ids used as folder names and on object-key prefixes, joining of object keys, and creation
 * of per-record folders. Folder creation is checked for unique suffixes on collisions, owner-only
 * permissions, refusal of ids that climb out of the root, and a race against RemoveDirIfEmpty
 * running on another thread. LocalZone switches the TZ variable for one scope, so a test that
 * depends on local time sets it first.
 */
#include "pkg/tools/record_files.h"

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/tools/remove_dir.h"
#include "pkg/tools/temp_dir_testkit.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

// 2024-02-29 23:59:07 UTC
constexpr std::chrono::sys_seconds kLeapDay{std::chrono::seconds(1709251147)};

// Scoped override of the TZ environment variable; on destruction the earlier value comes back, or
// TZ is unset when old_ is empty.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // Copied into a string because the pointer getenv returns may not survive the setenv below.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    // tzset runs after each change so later local-time conversions read the new TZ.
    if (old_.empty()) ::unsetenv("TZ"); else ::setenv("TZ", old_.c_str(), 1);
    ::tzset();
  }

 private:
  std::string old_;
};

TEST(RecordFiles, TimeIsWrittenInTheLocalZone) {
  {
    LocalZone utc("UTC0");
    EXPECT_EQ(FormatRecordTime(kLeapDay), "2024-02-29T23-59-07");
  }
  // In POSIX TZ syntax a negative offset lies east of UTC, so the same instant reads three hours
  // later, which carries it past midnight into the next day and month.
  LocalZone east("XST-3");  // three hours east of UTC
  EXPECT_EQ(FormatRecordTime(kLeapDay), "2024-03-01T02-59-07");
  // The zero time point shows the zone offset by itself: midnight UTC reads as 03:00.
  EXPECT_EQ(FormatRecordTime(std::chrono::sys_seconds{}), "1970-01-01T03-00-00");
}

// Accepted: spaces, non-ASCII bytes, names made only of dots other than the two directory entries,
// and leading dots; rejected: empty names, "." and "..", anything with a slash, and NUL or other
// control bytes including DEL and escape sequences.
TEST(RecordFiles, FolderNames) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"event-1", true}, {"ev 1", true}, {"\xC3\xA9v\xC3\xA9nement", true}, {"...", true}, {".hidden", true},
      {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"/", false}, {"../x", false},
      {std::string("a\0b", 3), false}, {"a\nb", false}, {"a\tb", false}, {"a\x7f", false}, {"a\x1b[0m", false},
  };
  for (const auto& c : cases) {
    const customErrors::Error err = CheckFolderName(c.name);
    EXPECT_EQ(err.ok(), c.ok) << c.name;
  }
  EXPECT_EQ(CheckFolderName("a/b").Text(), R"(event id "a/b" is not a folder name)");
  // The NUL byte is rendered as an escape in the error text, so the message stays printable.
  EXPECT_EQ(CheckFolderName(std::string("a\0b", 3)).Text(), R"(event id "a\x00b" is not a folder name)");
}

// Only control characters make a prefix invalid: leading slashes, doubled slashes, "..", spaces,
// non-ASCII bytes and the empty prefix all pass.
TEST(RecordFiles, ObjectKeyPrefixes) {
  for (std::string ok : {"records/2024/ev", "/lead", "a//b", "../up", "sp ace/\xC3\xBC", ""})
    EXPECT_TRUE(CheckObjectKeyPrefix(ok).ok()) << ok;
  for (std::string bad : {std::string("a\0b", 3), std::string("a\rb"), std::string("\x01"), std::string("x\x7f")})
    EXPECT_FALSE(CheckObjectKeyPrefix(bad).ok()) << bad;
  // The newline is written as an escape inside the quotes of the message.
  EXPECT_EQ(CheckObjectKeyPrefix("a\nb").Text(), R"(s3 base path "a\nb" holds a control character)");
}

// Joining collapses doubled slashes and "." segments and leaves exactly one slash before the name,
// but keeps a leading slash and leaves ".." unresolved; an empty base yields the bare name.
TEST(RecordFiles, ObjectKeys) {
  const struct {
    std::string base, name, key;
  } cases[] = {
      {"records/ev", "source.ogg", "records/ev/source.ogg"},
      {"records/ev/", "source.ogg", "records/ev/source.ogg"},  // a single "/" before the name
      {"a//b/./c", "f", "a/b/c/f"},
      {"/abs", "f", "/abs/f"},
      {"", "speech.json", "speech.json"},
      {"a/../b", "f", "a/../b/f"},  // ".." is part of the key, never resolved
      {"ev 1/\xC3\xBC", "speech.webm", "ev 1/\xC3\xBC/speech.webm"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinObjectKey(c.base, c.name), c.key) << c.base;
}

TEST(RecordFiles, FoldersAreExclusiveAndPrivate) {
  const testkit::ScopedTempDir tmp("record-files");
  // UTC fixes the time stamp that appears in the expected folder names.
  LocalZone utc("UTC0");
  const fs::path root = tmp / "records";
  auto first = CreateRecordFolder(root, "ev-1", kLeapDay);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(*first, root / "ev-1" / "2024-02-29T23-59-07");
  // A second record in the same second gets the suffix -1; the third reaches the same root through
  // "./" and a doubled slash and still counts on to -2, with its path returned in the plain form.
  auto second = CreateRecordFolder(root, "ev-1", kLeapDay);
  auto third = CreateRecordFolder(tmp.Path().string() + "/./records//", "ev-1", kLeapDay);
  ASSERT_TRUE(second.ok() && third.ok());
  EXPECT_EQ(*second, root / "ev-1" / "2024-02-29T23-59-07-1");
  EXPECT_EQ(*third, root / "ev-1" / "2024-02-29T23-59-07-2");
  // Only the permission bits are compared: the root, the event folder and each record folder must
  // be 0700.
  for (const fs::path& p : {root, root / "ev-1", *first, *second})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;

  // An id that is ".." or climbs with "../" fails, and nothing appears beside the root.
  EXPECT_FALSE(CreateRecordFolder(root, "..", kLeapDay).ok());
  EXPECT_FALSE(CreateRecordFolder(root, "../escape", kLeapDay).ok());
  EXPECT_FALSE(fs::exists(tmp / "escape"));
  std::ofstream(tmp / "file") << "x";
  // A root that is a regular file fails, and the error text carries the system's ENOTDIR message.
  auto blocked = CreateRecordFolder(tmp / "file", "ev", kLeapDay);
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error().Text().find("Not a directory"), std::string::npos) << blocked.error().Text();
}

// An earlier record's clean-up removes the event's folder once it is empty, whenever that
// happens to be; a record that starts meanwhile still gets its folder.
TEST(RecordFiles, FolderSurvivesTheCleanUpOfAnEarlierRecord) {
  const testkit::ScopedTempDir tmp("record-files");
  const fs::path root = tmp / "records";
  std::atomic<bool> done{false};
  // Keeps deleting the event folder whenever it is empty, so it can vanish at any moment between
  // the steps of CreateRecordFolder.
  std::thread cleaner([&] {
    while (!done.load()) (void)RemoveDirIfEmpty(root / "ev");
  });
  int failures = 0;
  for (int i = 0; i < 2000; ++i) {
    auto dir = CreateRecordFolder(root, "ev", kLeapDay);
    if (!dir.ok()) {
      ++failures;
      continue;
    }
    // Removing the record folder empties the event folder again, giving the cleaner another
    // chance, and frees the unsuffixed name for the next round.
    fs::remove(*dir);
  }
  done.store(true);
  cleaner.join();
  // Every one of the 2000 creations has to succeed despite the race.
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tools
