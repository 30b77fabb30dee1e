/*
 * Writes timestamped plain lines either to standard error or to a sink a test has installed. One
 * mutex guards both each line's write and any change of sink, so sink changes never race with
 * writers.
 */
#include "logger/plain.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace logger {

namespace {

// Function-local statics are built on first use, so PlainLog works even when called during other
// statics' initialisation.
std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;  // guarded by SinkMutex()
  return sink;
}

}  // namespace

void PlainLog(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(text);
  // A break is added only when the text lacks one, so a caller's own trailing break is not
  // doubled.
  if (line.back() != '\n') line.push_back('\n');

  // One write per line under the lock, so lines from several threads never interleave.
  std::lock_guard lock(SinkMutex());
  if (Sink()) {
    Sink()(line);
    return;
  }
  std::string_view rest = line;
  // write may take only part of the line, so the loop sends the rest; an error or zero return ends
  // it.
  while (!rest.empty()) {
    const ssize_t w = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (w <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(w));
  }
}

void SetPlainSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace logger
