// Cuts each speaker's frames into voiced segments: every speaker (by user id) gets one track
// of a fixed pool; consecutive audio frames form a segment, a silence marker ends it, and a
// segment shorter than the minimum is dropped. Every kept segment is one line of speech.json
// and, with WebM on, its Opus blocks in the speaker's track of speech.webm. Blocks wait in a
// small queue per track until the segment is known to be long enough, so no block of a
// dropped segment reaches the file. Only the record's reader thread writes frames; the stop
// closes the writer after that thread has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/pkg/audioProcessor/opus/opus_encoder.h"
#include "internal/pkg/customErrors/error.h"
#include "internal/pkg/speechRecorder/frame.h"
#include "logger/logger.h"
#include "pkg/webmwriter/webm_writer.h"

namespace speechRecorder {

extern const customErrors::Error ErrNoFreeWebmTracks;  // "no free webm tracks left"

inline constexpr std::chrono::milliseconds kFrameDuration{20};

// One line of speech.json.
struct SegmentInfo {
  int TrackID = 0;
  std::string UserID;
  std::int64_t StartMs = 0;
  std::int64_t EndMs = 0;
  std::int64_t TrackStartMs = 0;
  std::int64_t TrackEndMs = 0;
};

// {"track_id":..,"user_id":..,"start_ms":..,"end_ms":..,"track_start_ms":..,"track_end_ms":..}
std::string MarshalSegmentInfo(const SegmentInfo& info);

// The open speech.json.
class MetaWriter {
 public:
  // Creates (or truncates) path with mode.
  static customErrors::Result<std::unique_ptr<MetaWriter>> New(const std::filesystem::path& path, mode_t mode = 0600);
  ~MetaWriter();
  MetaWriter(const MetaWriter&) = delete;
  MetaWriter& operator=(const MetaWriter&) = delete;
  // The line and its line feed in one write.
  customErrors::Error WriteSegmentInfo(const SegmentInfo& info);
  customErrors::Error Close();

 private:
  explicit MetaWriter(int fd) : fd_(fd) {}
  int fd_;
};

struct Block {
  bool keyframe = false;
  std::int64_t ts = 0;  // ms
  std::vector<std::uint8_t> data;
};

// The blocks of a running segment, held back until bufSize of them are queued: a ring of
// bufSize + 1 blocks whose buffers are reused, so a warm track allocates nothing per frame.
class BlockBuffer {
 public:
  explicit BlockBuffer(std::size_t bufSize) : bufSize_(bufSize) {}
  void PushBack(bool keyframe, std::int64_t ts, std::span<const std::uint8_t> data);
  // The front block, taken only while the queue holds at least bufSize blocks, else null; it
  // stays valid until the next PushBack.
  const Block* PopFront();
  // Every block in turn, front first, until write fails; then the queue is empty (the blocks
  // behind a failure are lost).
  template <class Write>
  customErrors::Error Drain(Write&& write) {
    customErrors::Error err;
    for (; size_ > 0 && !err; --size_, head_ = (head_ + 1) % ring_.size()) err = write(ring_[head_]);
    size_ = 0;
    return err;
  }
  void Clear() { size_ = 0; }
  std::size_t Size() const { return size_; }

 private:
  const std::size_t bufSize_;
  std::vector<Block> ring_;  // made on the first push: most tracks never get one
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// One track's block writer of the WebM file.
class TrackBlockWriter {
 public:
  virtual ~TrackBlockWriter() = default;
  virtual customErrors::Error Write(bool keyframe, std::int64_t ts, std::span<const std::uint8_t> data) = 0;
  virtual customErrors::Error Close() = 0;
};

class BufBlockWriter {
 public:
  BufBlockWriter(std::size_t bufSize, std::unique_ptr<TrackBlockWriter> writer)
      : buf_(bufSize), writer_(std::move(writer)) {}
  customErrors::Error Write(bool keyframe, std::int64_t ts, std::span<const std::uint8_t> data);
  // Writes every queued block, front first; the first failure ends it (the blocks behind it
  // are lost).
  customErrors::Error Flush();
  void Reset() { buf_.Clear(); }
  customErrors::Error Close();

 private:
  BlockBuffer buf_;
  std::unique_ptr<TrackBlockWriter> writer_;
};

// Where one track's audio goes.
class FrameBlockWriter {
 public:
  virtual ~FrameBlockWriter() = default;
  virtual customErrors::Error Close() = 0;
  virtual customErrors::Error Flush() = 0;
  virtual void Reset() = 0;
  virtual customErrors::Error WriteFrame(Frame& frame) = 0;
};

// WebM off: nothing is encoded or written.
class NopFrameBlockWriter final : public FrameBlockWriter {
 public:
  customErrors::Error Close() override { return {}; }
  customErrors::Error Flush() override { return {}; }
  void Reset() override {}
  customErrors::Error WriteFrame(Frame&) override { return {}; }
};

class WebmFrameBlockWriter final : public FrameBlockWriter {
 public:
  explicit WebmFrameBlockWriter(std::unique_ptr<BufBlockWriter> blockWriter) : blockWriter_(std::move(blockWriter)) {}
  customErrors::Error Close() override { return blockWriter_->Close(); }
  customErrors::Error Flush() override { return blockWriter_->Flush(); }
  void Reset() override { blockWriter_->Reset(); }
  // PCM is encoded into the frame's own bytes first (the track's encoder, made on first use).
  customErrors::Error WriteFrame(Frame& frame) override;

 private:
  customErrors::Error EncodePCM(Frame& frame);
  std::unique_ptr<audioProcessor::opus::OpusEncoder> encoder_;
  std::unique_ptr<BufBlockWriter> blockWriter_;
};

using FatalCallback = std::function<void(const customErrors::Error&)>;

// Creates the file and a block writer per track over one WebM writer of n Opus tracks.
customErrors::Result<std::vector<std::unique_ptr<FrameBlockWriter>>> MakeWEBMFrameWriters(
    const logger::Sugared& log, const std::filesystem::path& path, int n, std::chrono::nanoseconds minSegmentSize,
    FatalCallback onFatal, mode_t mode = 0600);

struct Segment {
  std::chrono::nanoseconds recordStart{0};
  std::chrono::nanoseconds trackStart{0};  // the track's voiced time before the segment
  std::chrono::nanoseconds trackEnd{0};    // the track's voiced time up to now
};

class Track {
 public:
  Track(int id, std::chrono::nanoseconds minSegmentSize, std::unique_ptr<FrameBlockWriter> frameWriter,
        MetaWriter* metaWriter)
      : id_(id), minSegmentSize_(minSegmentSize), frameWriter_(std::move(frameWriter)), metaWriter_(metaWriter) {}
  customErrors::Error WriteDataFrame(Frame& frame);
  customErrors::Error WriteSilentFrame();
  customErrors::Error Close();

  int ID() const { return id_; }
  void SetUserID(std::string id) { userID_ = std::move(id); }

 private:
  const int id_;
  std::string userID_;
  const std::chrono::nanoseconds minSegmentSize_;
  std::unique_ptr<FrameBlockWriter> frameWriter_;
  MetaWriter* const metaWriter_;
  bool isClosed_ = false;
  bool isSegmentOpen_ = false;
  Segment lastSegment_;
};

class SpeechWriter {
 public:
  // With an empty webmPath every track's audio goes nowhere (only the index is written).
  static customErrors::Result<std::unique_ptr<SpeechWriter>> New(const logger::Sugared& log,
                                                                 const std::filesystem::path& webmPath, int tracks,
                                                                 std::chrono::nanoseconds minSegmentSize,
                                                                 MetaWriter* metaWriter, FatalCallback onFatal);
  customErrors::Error WriteFrame(Frame& frame);
  // Closes every track (each even after another failed), so the WebM file is finished.
  customErrors::Error Close();

 private:
  SpeechWriter() = default;
  customErrors::Result<Track*> GetOrAllocateSpeakerTrack(const Speaker& speaker);

  std::vector<std::unique_ptr<Track>> tracks_;  // all of them, by id
  std::shared_mutex mu_;
  std::unordered_map<std::string, Track*> speakerTracks_;  // guarded by mu_
  std::deque<Track*> freeTracks_;                          // guarded by mu_, ascending id
};

}  // namespace speechRecorder
