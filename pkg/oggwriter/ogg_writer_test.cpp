/*
 * Parses the writer's files back into pages and checks headers, lacing, granule positions,
 * checksums and sizes. The fixture gives each test a fresh temporary directory and a source.ogg
 * path, opened at 48000 Hz stereo. The failed-write test also caps the file size so that page
 * writes stop partway.
 */
#include "pkg/oggwriter/ogg_writer.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "pkg/tools/full_disk_testkit.h"
#include "pkg/tools/temp_dir_testkit.h"

namespace oggwriter {
namespace {

// checksumOk compares the stored CRC with one recomputed over the page with its checksum field
// zeroed.
struct Page {
  std::uint8_t version = 0, type = 0;
  std::uint64_t granule = 0;
  std::uint32_t serial = 0, sequence = 0, checksum = 0;
  std::vector<std::uint8_t> laces, packet;
  bool checksumOk = false;
};

// Little-endian, built from the most significant byte p[n-1] down.
std::uint64_t Le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Splits a file into pages; a malformed file is a test failure.
std::vector<Page> Pages(const std::vector<std::uint8_t>& f) {
  std::vector<Page> pages;
  // Pages lie back to back. Each is 27 header bytes plus one byte per lace plus the sum of the
  // laces, so a 100-byte packet makes a 128-byte page. A tail shorter than a header fails the test
  // and ends the walk.
  for (std::size_t at = 0; at < f.size();) {
    EXPECT_GE(f.size() - at, 27u);
    if (f.size() - at < 27) break;
    const std::uint8_t* p = &f[at];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 4), "OggS");
    Page pg;
    pg.version = p[4];
    pg.type = p[5];
    pg.granule = Le(p + 6, 8);
    pg.serial = static_cast<std::uint32_t>(Le(p + 14, 4));
    pg.sequence = static_cast<std::uint32_t>(Le(p + 18, 4));
    pg.checksum = static_cast<std::uint32_t>(Le(p + 22, 4));
    pg.laces.assign(p + 27, p + 27 + p[26]);
    std::size_t len = 0;
    for (auto l : pg.laces) len += l;
    const std::size_t size = 27 + pg.laces.size() + len;
    pg.packet.assign(p + 27 + pg.laces.size(), p + size);
    // Zeroed as the writer had it when it computed the checksum.
    std::vector<std::uint8_t> zeroed(p, p + size);
    std::fill_n(zeroed.begin() + 22, 4, 0);
    pg.checksumOk = PageChecksum(zeroed) == pg.checksum;
    pages.push_back(pg);
    at += size;
  }
  return pages;
}

class OggWriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<OggWriter> Open() {
    auto w = OggWriter::New(path_, 48000, 2);
    EXPECT_TRUE(w.ok()) << w.error().Text();
    return std::move(w).value();
  }
  tools::testkit::ScopedTempDir dir_{"ogg-test"};
  std::filesystem::path path_ = dir_ / "source.ogg";
};

// Fixed expected value for the nine-digit check string under this unreflected, zero-start CRC.
TEST(PageChecksum, KnownValue) {
  const std::string check = "123456789";
  EXPECT_EQ(PageChecksum(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0x89A1897Fu);
}

TEST_F(OggWriterTest, ThreeFramesPageByPage) {
  auto w = Open();
  const std::vector<std::uint8_t> a(100, 0xA1), b(120, 0xB2), c(90, 0xC3);
  ASSERT_TRUE(w->WriteRTP(960, a).ok());
  ASSERT_TRUE(w->WriteRTP(1920, b).ok());
  ASSERT_TRUE(w->WriteRTP(2880, c).ok());
  ASSERT_TRUE(w->Close().ok());

  const auto pages = Pages(ReadFile(path_));
  // Two header pages plus three audio pages. Granules follow the timestamps from a start of 0, and
  // Close marks the last page with type 4.
  ASSERT_EQ(pages.size(), 5u);
  const struct {
    std::uint8_t type;
    std::uint64_t granule;
    std::size_t size;
  } want[] = {{2, 0, 19}, {0, 0, 21}, {0, 960, 100}, {0, 1920, 120}, {4, 2880, 90}};
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pages[i].version, 0);
    EXPECT_EQ(pages[i].type, want[i].type);
    EXPECT_EQ(pages[i].granule, want[i].granule);
    EXPECT_EQ(pages[i].sequence, i);
    EXPECT_EQ(pages[i].serial, pages[0].serial);
    EXPECT_EQ(pages[i].packet.size(), want[i].size);
    EXPECT_TRUE(pages[i].checksumOk);
  }
  const std::vector<std::uint8_t> head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x00, 0x0F,
                                       0x80, 0xBB, 0x00, 0x00, 0, 0, 0};  // pre-skip 3840, 48000 Hz
  EXPECT_EQ(pages[0].packet, head);
  const std::vector<std::uint8_t> tags{'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 5, 0, 0, 0,
                                       'm', 'x', 'h', 'l', 0, 0, 0, 0, 0};
  EXPECT_EQ(pages[1].packet, tags);
  EXPECT_EQ(pages[2].packet, a);
  EXPECT_EQ(pages[4].packet, c);
}

TEST_F(OggWriterTest, WithoutAudioTheCommentHeaderEndsTheStream) {
  ASSERT_TRUE(Open()->Close().ok());
  const auto file = ReadFile(path_);
  // 96 = (27 + 1 + 19) + (27 + 1 + 21), the two header pages alone.
  EXPECT_EQ(file.size(), 96u);
  const auto pages = Pages(file);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].type, 2);
  EXPECT_EQ(pages[1].type, 4);
  EXPECT_EQ(pages[1].granule, 1u);
  EXPECT_TRUE(pages[1].checksumOk);
}

TEST_F(OggWriterTest, LacingValues) {
  const struct {
    std::size_t len;
    std::vector<std::uint8_t> laces;
  } cases[] = {
      {1, {1}}, {254, {254}}, {255, {255, 0}}, {256, {255, 1}}, {510, {255, 255, 0}}, {1275, {255, 255, 255, 255, 255, 0}},
  };
  auto w = Open();
  std::uint32_t ts = 0;
  // Lengths around the 255 boundary; an exact multiple such as 1275 needs a closing 0, giving five
  // 255s and then 0.
  for (const auto& c : cases) ASSERT_TRUE(w->WriteRTP(ts += 960, std::vector<std::uint8_t>(c.len, 7)).ok());
  ASSERT_TRUE(w->Close().ok());
  const auto pages = Pages(ReadFile(path_));
  ASSERT_EQ(pages.size(), 2 + std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(pages[2 + i].laces, cases[i].laces) << cases[i].len;
    EXPECT_EQ(pages[2 + i].packet.size(), cases[i].len);
  }
}

// Each page's granule position counts the samples of the pages in the file, each packet
// spanning its timestamp's distance from the previous packet's, summed across the 32-bit wrap;
// an empty or refused packet leaves no page and takes its span with it.
TEST_F(OggWriterTest, GranuleFollowsTimestampsAcrossTheirWrapAndSkipsPacketsWithoutPage) {
  // Starts 960 before the wrap: 0xFFFFF880 - 0xFFFFF4C0 = 0x3C0.
  auto made = OggWriter::New(path_, 48000, 2, 0600, 0xFFFFF4C0u);
  ASSERT_TRUE(made.ok());
  auto& w = *made;
  const std::vector<std::uint8_t> f(10, 1);
  ASSERT_TRUE(w->WriteRTP(0xFFFFF880u, f).ok());   // 960 from the start
  ASSERT_TRUE(w->WriteRTP(0xFFFFFC40u, {}).ok());  // no page: its 960 are not counted
  // 65025 bytes is one over the 65024 that a 255-lace page holds. The call still sets the last
  // timestamp to 0, so the next packet spans 0x3C0 = 960.
  ASSERT_FALSE(w->WriteRTP(0x00000000u, std::vector<std::uint8_t>(255 * 255, 0)).ok());  // refused, likewise
  ASSERT_TRUE(w->WriteRTP(0x000003C0u, f).ok());   // +960, across the wrap
  ASSERT_TRUE(w->WriteRTP(0x00000780u, f).ok());   // +960
  ASSERT_TRUE(w->Close().ok());
  const auto pages = Pages(ReadFile(path_));
  ASSERT_EQ(pages.size(), 5u);
  EXPECT_EQ(pages[2].granule, 960u);
  EXPECT_EQ(pages[3].granule, 1920u);
  EXPECT_EQ(pages[4].granule, 2880u);
  EXPECT_EQ(pages[4].type, 4);
}

// A file that stops taking writes for a while (each failed write leaves part of its page
// behind), then takes them again or is closed before: the file holds whole pages only, in
// sequence, and their granule positions count the pages written, 960 each, so the stream
// declares the length it decodes to.
TEST_F(OggWriterTest, PagesLostToFailedWritesTakeNoPlaceInTheStream) {
  struct Case {
    const char* name;
    int before, failing, after;
  };
  // Either writing resumes after the failures, or Close runs while the cap still holds and must
  // rely on the in-place rewrite and the truncation alone.
  for (const Case& tc : {Case{"writes again", 20, 10, 15}, Case{"closed while failing", 20, 10, 0}}) {
    SCOPED_TRACE(tc.name);
    auto w = Open();
    std::uint32_t ts = 0;
    const std::vector<std::uint8_t> frame(100, 5);
    for (int i = 0; i < tc.before; ++i) ASSERT_TRUE(w->WriteRTP(ts += 960, frame).ok());
    {
      // Room for 30 bytes of the next page only.
      tools::testkit::FileSizeLimit full(static_cast<off_t>(std::filesystem::file_size(path_) + 30));
      ASSERT_TRUE(full.Ok());
      // Each write is expected to fail partway, leaving a partial page for the next page or Close
      // to remove.
      for (int i = 0; i < tc.failing; ++i) EXPECT_FALSE(w->WriteRTP(ts += 960, frame).ok()) << i;
      if (tc.after == 0) {
        ASSERT_TRUE(w->Close().ok());
      }
    }
    for (int i = 0; i < tc.after; ++i) ASSERT_TRUE(w->WriteRTP(ts += 960, frame).ok());
    if (tc.after > 0) {
      ASSERT_TRUE(w->Close().ok());
    }

    const auto file = ReadFile(path_);
    const auto pages = Pages(file);
    const std::size_t written = static_cast<std::size_t>(tc.before + tc.after);
    ASSERT_EQ(pages.size(), 2 + written);
    // 128 bytes per surviving page: 96 + 35 * 128 = 4576 when writing resumes, and 96 + 20 * 128 =
    // 2656 otherwise.
    EXPECT_EQ(file.size(), 96 + written * (27 + 1 + frame.size()));
    for (std::size_t i = 2; i < pages.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(pages[i].sequence, i);
      // Page i holds frame i - 1, so page 2 is at 960 and lost frames leave no gap.
      EXPECT_EQ(pages[i].granule, 960 * (i - 1));
      EXPECT_EQ(pages[i].type, i + 1 == pages.size() ? 4 : 0);
      EXPECT_TRUE(pages[i].checksumOk);
    }
  }
}

TEST_F(OggWriterTest, RefusalsAndTheFileMode) {
  auto w = Open();
  // Refused before any write, yet its timestamp 960 is kept, so the accepted 3-byte packet at the
  // same timestamp spans 0.
  EXPECT_FALSE(w->WriteRTP(960, std::vector<std::uint8_t>(255 * 255, 0)).ok());
  ASSERT_TRUE(w->WriteRTP(960, std::vector<std::uint8_t>(3, 0)).ok());
  ASSERT_TRUE(w->Close().ok());
  // After Close, both calls report the closed state.
  EXPECT_EQ(w->Close().Text(), "ogg writer closed");
  EXPECT_EQ(w->WriteRTP(1920, std::vector<std::uint8_t>(3, 0)).Text(), "ogg writer closed");
  EXPECT_EQ(Pages(ReadFile(path_)).size(), 3u);  // the refused packet left no trace
  // The default mode 0600 leaves owner read and write only.
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // open fails under a directory that does not exist, and New returns that error.
  EXPECT_FALSE(OggWriter::New(dir_ / "missing" / "x.ogg", 48000, 2).ok());
}

}  // namespace
}  // namespace oggwriter
