#include "pkg/udpconnectors/remote_writers.h"

#include <mutex>

#include "pkg/udpconnectors/errors.h"

namespace udpconnectors {

RemoteWriters::RemoteWriters(bool oneWriterOnly)
    : state_(std::make_shared<State>()), oneWriterOnly_(oneWriterOnly) {}

customErrors::Error RemoteWriters::Add(std::uint32_t ssrc, WriterPtr writer, const tools::Done& linkDone) {
  if (linkDone.IsClosed()) return ErrAlreadyDone;
  if (!writer) return customErrors::Error::New("nil writer");
  {
    std::unique_lock lock(state_->mutex);
    if (oneWriterOnly_ && !state_->writers.empty()) return ErrTrackModeOneWriter;
    state_->writers[ssrc] = writer;
  }
  // Registered outside the lock: a writer that is already done runs the watcher right here.
  std::weak_ptr<State> weak = state_;
  tools::DonePtr done = writer->Done();
  done->OnClose([weak, ssrc, id = writer->InnerID()] {
    auto state = weak.lock();
    if (!state) return;
    WriterPtr removed;  // released after the lock, it may be the writer's last reference
    std::unique_lock lock(state->mutex);
    auto it = state->writers.find(ssrc);
    if (it != state->writers.end() && it->second->InnerID() == id) {
      removed = std::move(it->second);
      state->writers.erase(it);
    }
    lock.unlock();
  });
  return {};
}

customErrors::Result<WriterPtr> RemoteWriters::Get(std::uint32_t ssrc) const {
  std::shared_lock lock(state_->mutex);
  auto it = state_->writers.find(ssrc);
  if (it == state_->writers.end()) return ErrWriterNotExist;
  return it->second;
}

std::size_t RemoteWriters::Size() const {
  std::shared_lock lock(state_->mutex);
  return state_->writers.size();
}

}  // namespace udpconnectors
