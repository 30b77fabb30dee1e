// The writer table every link kind has: SSRC -> receiver of incoming RTP. An entry stays until
// its writer's done signal closes; then a watcher (a callback on that signal) removes it, but
// only when the entry still holds that same writer instance (compared by inner id).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "pkg/tools/done.h"
#include "pkg/udpconnectors/interfaces.h"

namespace udpconnectors {

class RemoteWriters {
 public:
  // oneWriterOnly: a WebRTC link in track mode takes a single writer under any SSRC.
  explicit RemoteWriters(bool oneWriterOnly = false);
  RemoteWriters(const RemoteWriters&) = delete;
  RemoteWriters& operator=(const RemoteWriters&) = delete;

  // Fails with ErrAlreadyDone when linkDone is closed, with ErrTrackModeOneWriter when only one
  // writer is taken and one is there. Replaces an earlier writer under ssrc without telling it.
  customErrors::Error Add(std::uint32_t ssrc, WriterPtr writer, const tools::Done& linkDone);
  // The writer under ssrc or ErrWriterNotExist.
  customErrors::Result<WriterPtr> Get(std::uint32_t ssrc) const;
  std::size_t Size() const;

  // Calls fn(ssrc, writer) for every entry under the read lock; fn must not stop a writer of
  // this table (its watcher would wait for the lock that fn runs under).
  template <class F>
  void ForEach(F&& fn) const {
    std::shared_lock lock(state_->mutex);
    for (const auto& [ssrc, writer] : state_->writers) fn(ssrc, writer);
  }

 private:
  struct State {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::uint32_t, WriterPtr> writers;  // guarded by mutex
  };
  // Shared with the watchers, which outlive neither the table nor the writers usefully.
  std::shared_ptr<State> state_;
  const bool oneWriterOnly_;
};

}  // namespace udpconnectors
