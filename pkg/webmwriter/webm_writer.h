// Writes a multi-track WebM (Matroska) file block by block, in the order the blocks come:
// EBML header, a Segment of unknown size with Info and Tracks, then Clusters of unknown size
// holding SimpleBlocks. Block times are milliseconds; the first block written is time 0 of the
// file. When every track is closed a last Cluster with only its Timecode and PrevSize ends
// the file. A write failure is fatal: the fatal handler hears it once, the file is closed, and
// every later block and close is taken without effect, so nobody waits on a dead writer.
// Calls may come from any thread; they are serialised inside, and the handlers run on the
// calling thread after the writer's lock is released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/pkg/customErrors/error.h"

namespace webmwriter {

// The writer's name in MuxingApp and WritingApp.
inline constexpr std::string_view kAppName = "mxhl-webm";

// A block more than this before its cluster's start is refused; one more than this after it
// opens a new cluster.
inline constexpr std::int64_t kMaxBlockOffsetMs = 32766;

extern const customErrors::Error ErrTooOldFrame;  // "too old frame"

struct TrackEntry {
  std::uint64_t number = 0;
  std::uint64_t uid = 0;
  std::string codecID;
  std::uint64_t type = 0;
  std::uint64_t defaultDurationNs = 0;
  double samplingFrequency = 0;
  std::uint64_t channels = 0;
};

struct Handlers {
  std::function<void(const customErrors::Error&)> onError;  // a block not written; the file goes on
  std::function<void(const customErrors::Error&)> onFatal;  // the file cannot be written any more
};

class Writer {
 public:
  // Takes fd (open for writing, empty) and writes the header, Info and Tracks.
  static customErrors::Result<std::shared_ptr<Writer>> New(int fd, std::vector<TrackEntry> tracks, Handlers handlers);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // A SimpleBlock on the track at index (the order of the entries given to New). A block too
  // old for its cluster goes to onError as ErrTooOldFrame; both that and a fatal failure
  // return no error here, as the handlers have the news.
  customErrors::Error WriteBlock(std::size_t track, bool keyframe, std::int64_t timestampMs,
                                 std::span<const std::uint8_t> data);
  // Closes one track; the close of the last open one ends the file and closes it, and
  // returns the failure of that end (which the fatal handler hears as well).
  customErrors::Error CloseTrack(std::size_t track);
  bool Failed() const;

 private:
  Writer(int fd, std::vector<TrackEntry> tracks, Handlers handlers);
  // Appends bytes to the file; false after a failure (fatal_ holds it).
  bool Append(std::span<const std::uint8_t> bytes);
  void StartCluster(std::int64_t positionMs);
  void Finish();
  void ReportFatal(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  int fd_;                         // guarded by mu_; -1 once closed
  const std::vector<TrackEntry> tracks_;
  const Handlers handlers_;
  std::vector<bool> closed_;       // guarded by mu_
  std::size_t open_ = 0;           // guarded by mu_
  bool failed_ = false;            // guarded by mu_
  customErrors::Error fatal_;      // guarded by mu_; set by Append, reported once
  bool haveOrigin_ = false;        // guarded by mu_
  std::int64_t originMs_ = 0;      // guarded by mu_: the first block's time
  bool haveCluster_ = false;       // guarded by mu_
  std::int64_t clusterMs_ = 0;     // guarded by mu_: position of the current cluster
  std::int64_t lastBlockMs_ = 0;   // guarded by mu_: position of the last block written
  std::uint64_t written_ = 0;      // guarded by mu_: bytes in the file
  std::uint64_t clusterStart_ = 0; // guarded by mu_: offset of the current cluster
  std::uint64_t prevClusterSize_ = 0;  // guarded by mu_
  std::vector<std::uint8_t> buf_;    // guarded by mu_: the elements being built
  std::vector<std::uint8_t> block_;  // guarded by mu_: a SimpleBlock's body
};

// Builds EBML elements; exposed for the tests.
namespace ebml {
void PutID(std::vector<std::uint8_t>& out, std::uint32_t id);
void PutSize(std::vector<std::uint8_t>& out, std::uint64_t size);  // shortest length
void PutUnknownSize(std::vector<std::uint8_t>& out);
void PutUint(std::vector<std::uint8_t>& out, std::uint32_t id, std::uint64_t v);
void PutFloat(std::vector<std::uint8_t>& out, std::uint32_t id, double v);
void PutString(std::vector<std::uint8_t>& out, std::uint32_t id, std::string_view v);
void PutMaster(std::vector<std::uint8_t>& out, std::uint32_t id, const std::vector<std::uint8_t>& body);
}  // namespace ebml

}  // namespace webmwriter
