/*
 * Writes a WebM audio file to a file descriptor, encoding the EBML bytes itself. New writes the
 * EBML header, a Segment of unknown size, Info and Tracks in one append. WriteBlock then appends
 * SimpleBlocks and opens a new Cluster of unknown size whenever a block's time leaves the current
 * cluster's reach; the CloseTrack that closes the last open track writes a closing empty cluster.
 * mu_ serialises all writing, and written_ counts every appended byte so that cluster sizes come
 * from offsets. A write failure marks the writer failed, closes the descriptor and is reported
 * through onFatal, after which writes and closes return empty errors.
 */
#include "pkg/webmwriter/webm_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace webmwriter {

using customErrors::Error;

// Passed to onError, not returned, when a frame lies too far behind the current cluster.
const Error ErrTooOldFrame = Error::New("too old frame");

namespace {

namespace id {
// The element IDs keep their length-marker bits, so PutID writes them byte for byte.
constexpr std::uint32_t kEBML = 0x1A45DFA3, kEBMLVersion = 0x4286, kEBMLReadVersion = 0x42F7,
                        kEBMLMaxIDLength = 0x42F2, kEBMLMaxSizeLength = 0x42F3, kDocType = 0x4282,
                        kDocTypeVersion = 0x4287, kDocTypeReadVersion = 0x4285;
constexpr std::uint32_t kSegment = 0x18538067, kInfo = 0x1549A966, kTimecodeScale = 0x2AD7B1, kMuxingApp = 0x4D80,
                        kWritingApp = 0x5741;
constexpr std::uint32_t kTracks = 0x1654AE6B, kTrackEntry = 0xAE, kTrackNumber = 0xD7, kTrackUID = 0x73C5,
                        kCodecID = 0x86, kTrackType = 0x83, kDefaultDuration = 0x23E383, kAudio = 0xE1,
                        kSamplingFrequency = 0xB5, kChannels = 0x9F;
constexpr std::uint32_t kCluster = 0x1F43B675, kTimecode = 0xE7, kPrevSize = 0xAB, kSimpleBlock = 0xA3;
}  // namespace id

// The keyframe bit of the SimpleBlock flags byte.
constexpr std::uint8_t kKeyframe = 0x80;

}  // namespace

namespace ebml {

void PutID(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Writes the ID in as few big-endian bytes as hold it: kEBML takes four bytes and kTrackEntry
  // one.
  int bytes = v > 0xFFFFFF ? 4 : v > 0xFFFF ? 3 : v > 0xFF ? 2 : 1;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PutSize(std::vector<std::uint8_t>& out, std::uint64_t size) {
  // n bytes carry 7n bits; the all-ones value of each length means "unknown".
  int n = 1;
  while (n < 8 && size >= (std::uint64_t{1} << (7 * n)) - 1) ++n;
  // n is the smallest length whose range holds size below that length's all-ones value. 126 fits
  // one byte as 0xFE, but 127 is the one-byte all-ones value, so it takes two bytes as 0x407F.
  // OR-ing bit 7n puts the length marker into the first byte.
  const std::uint64_t v = size | (std::uint64_t{1} << (7 * n));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PutUnknownSize(std::vector<std::uint8_t>& out) {
  // The eight-byte length form with every value bit set, which PutSize's comment calls unknown;
  // the Segment and each Cluster use it so they can be written before their sizes are known.
  const std::uint8_t unknown[] = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  out.insert(out.end(), std::begin(unknown), std::end(unknown));
}

void PutUint(std::vector<std::uint8_t>& out, std::uint32_t elementID, std::uint64_t v) {
  // Uses the smallest big-endian length, at least one byte: 1000000 takes the three bytes 0F 42
  // 40, and 0 a single zero byte.
  int n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  PutID(out, elementID);
  PutSize(out, static_cast<std::uint64_t>(n));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PutFloat(std::vector<std::uint8_t>& out, std::uint32_t elementID, double v) {
  std::uint64_t bits;
  // The double's 8 bytes are written most significant first.
  std::memcpy(&bits, &v, sizeof bits);
  PutID(out, elementID);
  PutSize(out, 8);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void PutString(std::vector<std::uint8_t>& out, std::uint32_t elementID, std::string_view v) {
  PutID(out, elementID);
  PutSize(out, v.size());
  out.insert(out.end(), v.begin(), v.end());
}

// The body must be built complete beforehand, because its size is written ahead of it.
void PutMaster(std::vector<std::uint8_t>& out, std::uint32_t elementID, const std::vector<std::uint8_t>& body) {
  PutID(out, elementID);
  PutSize(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace ebml

// closed_ marks each closed track and open_ counts the tracks still open; the file is finished
// when open_ reaches zero.
Writer::Writer(int fd, std::vector<TrackEntry> tracks, Handlers handlers)
    : fd_(fd), tracks_(std::move(tracks)), handlers_(std::move(handlers)), closed_(tracks_.size(), false),
      open_(tracks_.size()) {}

Writer::~Writer() {
  // Closes the descriptor unless ReportFatal or Finish already closed it and set fd_ to -1.
  if (fd_ >= 0) ::close(fd_);
}

customErrors::Result<std::shared_ptr<Writer>> Writer::New(int fd, std::vector<TrackEntry> tracks, Handlers handlers) {
  // The writer owns the descriptor from here on: when the header write fails, the returned error
  // drops the only reference and the destructor closes it.
  std::shared_ptr<Writer> w(new Writer(fd, std::move(tracks), std::move(handlers)));
  using namespace ebml;
  std::vector<std::uint8_t> head, body;
  PutUint(body, id::kEBMLVersion, 1);
  PutUint(body, id::kEBMLReadVersion, 1);
  PutUint(body, id::kEBMLMaxIDLength, 4);
  PutUint(body, id::kEBMLMaxSizeLength, 8);
  PutString(body, id::kDocType, "webm");
  PutUint(body, id::kDocTypeVersion, 4);
  PutUint(body, id::kDocTypeReadVersion, 2);
  PutMaster(head, id::kEBML, body);

  PutID(head, id::kSegment);
  PutUnknownSize(head);
  body.clear();
  // A TimecodeScale of 1000000 ns makes every timecode written later count milliseconds.
  PutUint(body, id::kTimecodeScale, 1000000);
  PutString(body, id::kMuxingApp, kAppName);
  PutString(body, id::kWritingApp, kAppName);
  PutMaster(head, id::kInfo, body);

  std::vector<std::uint8_t> entries, entry, audio;
  for (const TrackEntry& t : w->tracks_) {
    entry.clear();
    audio.clear();
    PutUint(entry, id::kTrackNumber, t.number);
    PutUint(entry, id::kTrackUID, t.uid);
    PutString(entry, id::kCodecID, t.codecID);
    PutUint(entry, id::kTrackType, t.type);
    PutUint(entry, id::kDefaultDuration, t.defaultDurationNs);
    PutFloat(audio, id::kSamplingFrequency, t.samplingFrequency);
    PutUint(audio, id::kChannels, t.channels);
    PutMaster(entry, id::kAudio, audio);
    PutMaster(entries, id::kTrackEntry, entry);
  }
  PutMaster(head, id::kTracks, entries);
  // Append updates fatal_ and written_, which the other members change only while holding mu_.
  std::unique_lock lock(w->mu_);
  if (!w->Append(head)) return w->fatal_;
  return w;
}

bool Writer::Append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted write is retried and a partial write advances the span, so written_ counts
      // exactly the bytes the descriptor took.
      if (errno == EINTR) continue;
      fatal_ = Error::New(std::string("write webm file: ") + std::strerror(errno));
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

void Writer::StartCluster(std::int64_t positionMs) {
  // Cluster sizes are left unknown in the file, so the previous cluster's full size is the
  // distance between the two offsets and is written as PrevSize. The header goes into buf_ only,
  // and the caller appends it.
  if (haveCluster_) prevClusterSize_ = written_ - clusterStart_;
  clusterStart_ = written_;
  buf_.clear();
  ebml::PutID(buf_, id::kCluster);
  ebml::PutUnknownSize(buf_);
  ebml::PutUint(buf_, id::kTimecode, static_cast<std::uint64_t>(positionMs));
  if (haveCluster_) ebml::PutUint(buf_, id::kPrevSize, prevClusterSize_);
  haveCluster_ = true;
  clusterMs_ = positionMs;
}

// The error is copied and mu_ released before onFatal runs, so the handler can call back into the
// writer, Failed for one, without deadlocking; failed_ makes later calls return at once.
void Writer::ReportFatal(std::unique_lock<std::mutex>& lock) {
  failed_ = true;
  ::close(fd_);
  fd_ = -1;
  const Error err = fatal_;
  lock.unlock();
  if (handlers_.onFatal) handlers_.onFatal(err);
}

Error Writer::WriteBlock(std::size_t track, bool keyframe, std::int64_t timestampMs,
                         std::span<const std::uint8_t> data) {
  std::unique_lock lock(mu_);
  // After a fatal failure, blocks are dropped with no error, since onFatal has already reported
  // it.
  if (failed_) return {};
  if (track >= tracks_.size()) return Error::New("no such webm track: " + std::to_string(track));
  if (closed_[track]) return Error::New("webm track closed: " + std::to_string(track));
  // The first block's timestamp becomes time 0, and positions are milliseconds from it: 5020 after
  // an origin of 5000 gives 20.
  if (!haveOrigin_) {
    haveOrigin_ = true;
    originMs_ = timestampMs;
  }
  const std::int64_t position = timestampMs - originMs_;
  buf_.clear();
  // A block more than kMaxBlockOffsetMs after the cluster's start opens a new cluster at its own
  // position. One more than that before the start goes to onError and returns no error. A block
  // late within the limit gets a negative relative time.
  if (!haveCluster_ || position - clusterMs_ > kMaxBlockOffsetMs) {
    StartCluster(position);
  } else if (clusterMs_ - position > kMaxBlockOffsetMs) {
    lock.unlock();
    if (handlers_.onError) handlers_.onError(ErrTooOldFrame);
    return {};
  }
  // SimpleBlock: track number (EBML length-coded), 16-bit signed time relative to the cluster,
  // flags, then the frame.
  std::vector<std::uint8_t>& block = block_;
  block.clear();
  // The track number is length-coded like a size, so track 1 becomes 0x81.
  ebml::PutSize(block, tracks_[track].number);
  // Written big-endian in two's complement: 20 gives 00 14, and -5 gives FF FB.
  const auto relative = static_cast<std::int16_t>(position - clusterMs_);
  block.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(relative) >> 8));
  block.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(relative) & 0xFF));
  block.push_back(keyframe ? kKeyframe : 0);
  block.insert(block.end(), data.begin(), data.end());
  ebml::PutMaster(buf_, id::kSimpleBlock, block);
  if (!Append(buf_)) {
    ReportFatal(lock);
    return {};
  }
  // Kept for Finish, which places the closing cluster at the last block's time.
  lastBlockMs_ = position;
  return {};
}

void Writer::Finish() {
  // A last cluster that only says where the file ends.
  StartCluster(lastBlockMs_);
  // Runs with mu_ held by CloseTrack. On failure the descriptor stays open for ReportFatal to
  // close, and fatal_ tells the caller what failed.
  if (!Append(buf_)) return;
  ::close(fd_);
  fd_ = -1;
}

Error Writer::CloseTrack(std::size_t track) {
  std::unique_lock lock(mu_);
  if (failed_) return {};
  if (track >= tracks_.size()) return Error::New("no such webm track: " + std::to_string(track));
  if (closed_[track]) return {};
  closed_[track] = true;
  // Closing a track twice does nothing; only the close that takes open_ to zero finishes the file,
  // after which every track refuses blocks.
  if (--open_ > 0) return {};
  Finish();
  if (!fatal_) return {};
  // The end of the file failed: the closer hears it too, as nobody writes after it.
  const Error err = fatal_;
  ReportFatal(lock);
  return err;
}

bool Writer::Failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

}  // namespace webmwriter
