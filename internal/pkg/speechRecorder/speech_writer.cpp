/*
 * Writes each speaker's voiced segments as lines in an index file and, optionally, as Opus blocks
 * in one track of a shared WebM file. SpeechWriter maps each speaker's UserID to a Track taken
 * from a fixed pool. A Track records where each segment starts and ends in record time and in the
 * track's own voiced time. It passes frames to a WebmFrameBlockWriter, which encodes PCM when
 * needed. That writer queues blocks in a BufBlockWriter, which holds back the newest blocks and
 * forwards older ones to the shared writer. A silence frame ends the segment: a short segment's
 * queued blocks are discarded, while a long enough one is flushed and then indexed through
 * MetaWriter.
 */
#include "internal/pkg/speechRecorder/speech_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "pkg/tools/json_escape.h"

namespace speechRecorder {

using customErrors::Error;
using customErrors::Wrap;

const Error ErrNoFreeWebmTracks = Error::New("no free webm tracks left");

namespace {

constexpr int kTrackEncoderBitrate = 48000;
constexpr std::size_t kEncodeBufferSize = 250;

// Reads errno when called, so it must be called straight after the failing system call, before
// anything else can change errno.
Error Errno(std::string_view what) { return Error::New(fmt::format("{}: {}", what, std::strerror(errno))); }

// Truncates toward zero: 1999999ns gives 1.
std::int64_t Ms(std::chrono::nanoseconds d) { return d.count() / 1000000; }

// The block writer of one track of the shared WebM writer.
class WebmTrackBlockWriter final : public TrackBlockWriter {
 public:
  WebmTrackBlockWriter(std::shared_ptr<webmwriter::Writer> writer, std::size_t index)
      : writer_(std::move(writer)), index_(index) {}
  // index_ picks this track inside the shared writer, and ts is in milliseconds.
  Error Write(bool keyframe, std::int64_t ts, std::span<const std::uint8_t> data) override {
    return writer_->WriteBlock(index_, keyframe, ts, data);
  }
  Error Close() override { return writer_->CloseTrack(index_); }

 private:
  std::shared_ptr<webmwriter::Writer> writer_;
  const std::size_t index_;
};

}  // namespace

// Builds the JSON by hand: only UserID is escaped, the numbers are formatted directly, and the
// doubled braces are fmt's escape for literal braces.
std::string MarshalSegmentInfo(const SegmentInfo& info) {
  std::string out = fmt::format("{{\"track_id\":{},\"user_id\":\"", info.TrackID);
  tools::AppendJSONEscaped(out, info.UserID, {.htmlSafe = true});
  out += fmt::format("\",\"start_ms\":{},\"end_ms\":{},\"track_start_ms\":{},\"track_end_ms\":{}}}", info.StartMs,
                     info.EndMs, info.TrackStartMs, info.TrackEndMs);
  return out;
}

// ---- MetaWriter ----

customErrors::Result<std::unique_ptr<MetaWriter>> MetaWriter::New(const std::filesystem::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Errno("open " + path.string());
  return std::unique_ptr<MetaWriter>(new MetaWriter(fd));
}

// Closes only if Close was not called, since Close sets fd_ to -1.
MetaWriter::~MetaWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Error MetaWriter::WriteSegmentInfo(const SegmentInfo& info) {
  if (fd_ < 0) return Error::New("write to file: meta file closed");
  const std::string line = MarshalSegmentInfo(info) + "\n";
  std::size_t done = 0;
  // Partial writes resume from offset done, and EINTR retries, so the whole line ends up written.
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrap(Errno("write"), "write to file");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Error MetaWriter::Close() {
  if (fd_ < 0) return Error::New("meta file already closed");
  // fd_ is set to -1 before close, so even a failed close is never retried on a descriptor number
  // that may have been reused.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Errno("close meta file");
  return {};
}

// ---- blocks ----

void BlockBuffer::PushBack(bool keyframe, std::int64_t ts, std::span<const std::uint8_t> data) {
  // Allocated on the first push with bufSize+1 slots: bufSize 5 gives a ring of 6.
  if (ring_.empty()) ring_.resize(bufSize_ + 1);
  // The ring holds at most bufSize blocks between calls (PopFront takes the bufSize-th), so a
  // slot is always free here.
  Block& b = ring_[(head_ + size_) % ring_.size()];
  b.keyframe = keyframe;
  b.ts = ts;
  b.data.assign(data.begin(), data.end());
  ++size_;
}

const Block* BlockBuffer::PopFront() {
  // With bufSize 5, the first four pushes return null and the fifth pops block 1, leaving four
  // queued. With bufSize 0 every push pops its own block at once. The size_ check keeps an empty
  // ring from being popped.
  if (size_ == 0 || size_ < bufSize_) return nullptr;
  const Block* b = &ring_[head_];
  head_ = (head_ + 1) % ring_.size();
  --size_;
  return b;
}

// The block written trails the newest one by the queue length, so output lags the input by up to
// bufSize blocks until Flush.
Error BufBlockWriter::Write(bool keyframe, std::int64_t ts, std::span<const std::uint8_t> data) {
  buf_.PushBack(keyframe, ts, data);
  if (const Block* b = buf_.PopFront()) return writer_->Write(b->keyframe, b->ts, b->data);
  return {};
}

Error BufBlockWriter::Flush() {
  return buf_.Drain([this](const Block& b) { return writer_->Write(b.keyframe, b.ts, b.data); });
}

// Flushes first so queued blocks reach the track before it closes; if the flush fails, the track
// writer is left open.
Error BufBlockWriter::Close() {
  if (Error err = Flush()) return Wrap(err, "flush buffer");
  return writer_->Close();
}

// Each track builds its own encoder on first use.
Error WebmFrameBlockWriter::EncodePCM(Frame& frame) {
  if (!encoder_) {
    auto enc = audioProcessor::opus::NewOpusEncoder(kTrackEncoderBitrate);
    if (!enc.ok()) return Wrap(enc.error(), "create track encoder");
    encoder_ = std::move(enc).value();
  }
  // Sized to the capacity for encoding and then shrunk to the returned byte count; on failure it
  // is cleared, so the frame carries no partial output.
  frame.encoded.resize(kEncodeBufferSize);
  auto n = encoder_->EncodeFloat32(frame.pcm, frame.encoded);
  if (!n.ok()) {
    frame.encoded.clear();
    return Wrap(n.error(), "opus encode");
  }
  frame.encoded.resize(*n);
  return {};
}

Error WebmFrameBlockWriter::WriteFrame(Frame& frame) {
  // Already encoded bytes are written as they are; PCM is encoded only when encoded is empty.
  if (frame.pcm.empty() && frame.encoded.empty()) return Error::New("invalid frame without pcm and encoded data");
  if (frame.encoded.empty())
    if (Error err = EncodePCM(frame)) return Wrap(err, "encode pcm");
  // Every block is marked as a keyframe, and its timestamp is recordTime in milliseconds.
  if (Error err = blockWriter_->Write(true, Ms(frame.recordTime), frame.encoded)) return Wrap(err, "write block");
  return {};
}

customErrors::Result<std::vector<std::unique_ptr<FrameBlockWriter>>> MakeWEBMFrameWriters(
    const logger::Sugared& log, const std::filesystem::path& path, int n, std::chrono::nanoseconds minSegmentSize,
    FatalCallback onFatal, mode_t mode) {
  // One file holds every track.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Wrap(Errno("open " + path.string()), "create webm file");
  std::vector<webmwriter::TrackEntry> entries;
  entries.reserve(static_cast<std::size_t>(n));
  // One Opus entry per track, numbered from 0.
  for (int i = 0; i < n; ++i)
    entries.push_back({static_cast<std::uint64_t>(i), 0, "A_OPUS", 2, 20000000, 48000.0, 1});
  // Non-fatal errors are only logged; fatal ones are also passed to onFatal when it is set.
  webmwriter::Handlers handlers{
      [log](const Error& err) { log.Error("error writing mkv block", {{"err", err}}); },
      [log, onFatal = std::move(onFatal)](const Error& err) {
        log.Error("fatal error on writing mkv block, stopping", {{"err", err}});
        if (onFatal) onFatal(err);
      }};
  auto writer = webmwriter::Writer::New(fd, std::move(entries), std::move(handlers));
  if (!writer.ok()) return Wrap(writer.error(), "create webm block writers");
  // Queue length in frames: 100ms / 20ms gives 5, 110ms gives 5 after truncation, and a negative
  // size gives 0.
  const auto bufSize = static_cast<std::size_t>(std::max<std::int64_t>(0, minSegmentSize / kFrameDuration));
  std::vector<std::unique_ptr<FrameBlockWriter>> out;
  out.reserve(static_cast<std::size_t>(n));
  // Every track writer shares the one WebM writer, each with its own index.
  for (int i = 0; i < n; ++i)
    out.push_back(std::make_unique<WebmFrameBlockWriter>(std::make_unique<BufBlockWriter>(
        bufSize, std::make_unique<WebmTrackBlockWriter>(*writer, static_cast<std::size_t>(i)))));
  return out;
}

// ---- Track ----

Error Track::WriteDataFrame(Frame& frame) {
  // Frames after Close are dropped without error.
  if (isClosed_) return {};
  // The first data frame after silence opens a segment. Its track time continues from the previous
  // trackEnd, so track time counts voiced frames only.
  if (!isSegmentOpen_) {
    isSegmentOpen_ = true;
    lastSegment_.recordStart = frame.recordTime;
    lastSegment_.trackStart = lastSegment_.trackEnd;
  }
  if (Error err = frameWriter_->WriteFrame(frame)) return err;
  // Each frame adds 20ms, whatever its actual length.
  lastSegment_.trackEnd += kFrameDuration;
  return {};
}

Error Track::WriteSilentFrame() {
  // Silence with no open segment does nothing, so repeated markers are harmless.
  if (isClosed_ || !isSegmentOpen_) return {};
  isSegmentOpen_ = false;
  const std::chrono::nanoseconds d = lastSegment_.trackEnd - lastSegment_.trackStart;
  // With a 100ms minimum and a queue of 5, a four-frame segment (80ms) is dropped before any of
  // its blocks leave the queue. A five-frame segment (100ms) is kept, even though its first block
  // was already written on the fifth push.
  if (d < minSegmentSize_) {
    // A dropped segment leaves no trace in the track's voiced time or in the index.
    frameWriter_->Reset();
    // Rewinds voiced time, so the next segment starts where the dropped one began.
    lastSegment_.trackEnd = lastSegment_.trackStart;
    return {};
  }
  // Blocks are flushed before the index line is written.
  if (Error err = frameWriter_->Flush()) return Wrap(err, "flush frame writer");
  // EndMs is the start plus the voiced duration, not the last frame's recordTime.
  const SegmentInfo info{id_,
                         userID_,
                         Ms(lastSegment_.recordStart),
                         Ms(lastSegment_.recordStart + d),
                         Ms(lastSegment_.trackStart),
                         Ms(lastSegment_.trackEnd)};
  // Requires a non-null metaWriter_.
  if (Error err = metaWriter_->WriteSegmentInfo(info)) return Wrap(err, "write meta segment info");
  return {};
}

Error Track::Close() {
  if (isClosed_) return {};
  (void)WriteSilentFrame();
  isClosed_ = true;
  return frameWriter_->Close();
}

// ---- SpeechWriter ----

customErrors::Result<std::unique_ptr<SpeechWriter>> SpeechWriter::New(const logger::Sugared& log,
                                                                       const std::filesystem::path& webmPath,
                                                                       int tracks,
                                                                       std::chrono::nanoseconds minSegmentSize,
                                                                       MetaWriter* metaWriter, FatalCallback onFatal) {
  // A negative count is clamped to 0.
  tracks = std::max(tracks, 0);
  std::vector<std::unique_ptr<FrameBlockWriter>> writers;
  if (!webmPath.empty()) {
    if (tracks < 1) return Error::New("webm needs at least 1 track, SPEECH_RECORD_MAX_WEBM_TRACKS is " + std::to_string(tracks));
    auto made = MakeWEBMFrameWriters(log, webmPath, tracks, minSegmentSize, std::move(onFatal));
    if (!made.ok()) return Wrap(made.error(), "make webm frame writers");
    writers = std::move(made).value();
  } else {
    // Without WebM, the tracks write no audio, but they still write index lines.
    for (int i = 0; i < tracks; ++i) writers.push_back(std::make_unique<NopFrameBlockWriter>());
  }
  std::unique_ptr<SpeechWriter> w(new SpeechWriter());
  // Track ids equal pool positions, and every track starts free in ascending id order.
  for (int i = 0; i < tracks; ++i) {
    w->tracks_.push_back(std::make_unique<Track>(i, minSegmentSize, std::move(writers[static_cast<std::size_t>(i)]),
                                                 metaWriter));
    w->freeTracks_.push_back(w->tracks_.back().get());
  }
  return w;
}

// Looks up the speaker under the shared lock first. It then re-checks under the exclusive lock,
// because another thread may have allocated this speaker in between.
customErrors::Result<Track*> SpeechWriter::GetOrAllocateSpeakerTrack(const Speaker& speaker) {
  {
    std::shared_lock lock(mu_);
    if (auto it = speakerTracks_.find(speaker.UserID); it != speakerTracks_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  if (auto it = speakerTracks_.find(speaker.UserID); it != speakerTracks_.end()) return it->second;
  // Tracks are never returned to the pool, so once every track is assigned, each new speaker gets
  // this error.
  if (freeTracks_.empty()) return ErrNoFreeWebmTracks;
  Track* t = freeTracks_.front();
  freeTracks_.pop_front();
  t->SetUserID(speaker.UserID);
  speakerTracks_.emplace(speaker.UserID, t);
  return t;
}

Error SpeechWriter::WriteFrame(Frame& frame) {
  // Frames without a speaker all share the one track keyed by a default Speaker's UserID.
  static const Speaker kNobody;
  auto track = GetOrAllocateSpeakerTrack(frame.speaker ? *frame.speaker : kNobody);
  if (!track.ok()) return Wrap(track.error(), "get or allocate speaker track");
  if (frame.isSilent) {
    if (Error err = (*track)->WriteSilentFrame()) return Wrap(err, "write silent frame");
    return {};
  }
  if (Error err = (*track)->WriteDataFrame(frame)) return Wrap(err, "write data frame");
  return {};
}

Error SpeechWriter::Close() {
  // Closes every assigned track, then every free one, counting failures instead of stopping at the
  // first.
  std::shared_lock lock(mu_);
  int bad = 0;
  for (auto& [user, track] : speakerTracks_) bad += !track->Close().ok();
  for (Track* track : freeTracks_) bad += !track->Close().ok();
  if (bad > 0) return Error::New(fmt::format("close some tracks: bad tracks={}", bad));
  return {};
}

}  // namespace speechRecorder
