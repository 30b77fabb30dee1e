/*
 * Builds each log line as JSON or as tab-separated console text, then hands the whole line to a
 * sink, which is stderr by default. NewLogger turns a Config into an immutable Core shared by
 * every Sugared handle. Named and With return copies that add a dotted name or fields, so handles
 * are cheap and the parent never changes. Fields print as the logger's base fields, then the
 * handle's, then the call's. Formatting runs without a lock; only the sink call is serialised.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "logger/stack.h"
#include "pkg/tools/json_escape.h"

namespace logger {

namespace {

using Buffer = fmt::memory_buffer;

void AppendEscaped(Buffer& out, std::string_view s) { tools::AppendJSONEscaped(out, s); }

void AppendQuoted(Buffer& out, std::string_view s) {
  out.push_back('"');
  AppendEscaped(out, s);
  out.push_back('"');
}

// Shortest text that reads back as the same double, never in exponent form; non-finite
// values as quoted names, since JSON has no literal for them.
void AppendFloat(Buffer& out, double v) {
  if (std::isnan(v)) return out.append(std::string_view("\"NaN\""));
  if (std::isinf(v)) return out.append(v > 0 ? std::string_view("\"+Inf\"") : std::string_view("\"-Inf\""));
  char buf[400];
  // Fixed format with no precision gives the shortest digits that read back as the same value, so
  // 0.1 prints as 0.1 and 1e21 as 1000000000000000000000. The 400-character buffer holds the
  // longest fixed form of any finite double.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void AppendValue(Buffer& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out.append(std::string_view("null"));
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? std::string_view("true") : std::string_view("false"));
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          fmt::format_to(std::back_inserter(out), "{}", x);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendFloat(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendQuoted(out, x);
        } else {  // durations as seconds
          // Divides count() by 1e9, so a count of 1500000000 prints as 1.5.
          AppendFloat(out, static_cast<double>(x.count()) / 1e9);
        }
      },
      v);
}

// "folder/file:line" from the full path of the source file.
void AppendCaller(Buffer& out, const std::source_location& loc) {
  std::string_view path = loc.file_name();
  size_t cut = path.rfind('/');
  // Keeps the last two path parts, so /src/logger/logger.cpp gives logger/logger.cpp. A path with
  // a single slash stays whole, and cut > 0 keeps cut - 1 from wrapping when that slash comes
  // first.
  if (cut != std::string_view::npos && cut > 0) {
    size_t prev = path.rfind('/', cut - 1);
    if (prev != std::string_view::npos) path.remove_prefix(prev + 1);
  }
  out.append(path);
  fmt::format_to(std::back_inserter(out), ":{}", loc.line());
}

void WriteToStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // write may take only part of the line or be interrupted; the loop resumes where it stopped
    // and retries on EINTR.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string Lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::DPanic: return "dpanic";
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
  }
  return "unknown";
}

customErrors::Result<Level> ParseLevel(std::string_view text) {
  static constexpr Level kAll[] = {Level::Debug,  Level::Info,  Level::Warn, Level::Error,
                                   Level::DPanic, Level::Panic, Level::Fatal};
  // An empty level means info. Otherwise matching ignores ASCII case, so "WARN" gives warn, while
  // the error quotes the text as it was given.
  if (text.empty()) return Level::Info;
  const std::string lower = Lower(text);
  for (Level l : kAll) {
    if (lower == LevelName(l)) return l;
  }
  return customErrors::Error::New(fmt::format("unrecognized level: \"{}\"", text));
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Before the epoch, division toward zero leaves a negative remainder: -1 ns gives secs 0 and
  // frac -1, corrected to secs -1 and frac 999999999.
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);

  Buffer out;
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    char digits[10];
    fmt::format_to(digits, "{:09}", frac);
    int len = 9;
    while (digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, digits + len);
  }
  // tm_gmtoff is the local offset east of UTC in seconds: 19800 prints +05:30, -3600 prints -01:00
  // and zero prints Z.
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    const long a = off < 0 ? -off : off;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return fmt::to_string(out);
}

class Core {
 public:
  Core(Level min, bool json, bool caller, bool stacks, Level stackLevel, std::vector<Field> base,
       Options opts)
      : min_(min),
        json_(json),
        caller_(caller),
        stacks_(stacks),
        stackLevel_(stackLevel),
        base_(std::move(base)),
        sink_(opts.sink ? std::move(opts.sink) : WriteToStderr),
        clock_(opts.clock ? std::move(opts.clock) : [] { return std::chrono::system_clock::now(); }) {}

  bool Enabled(Level l) const { return l >= min_; }

  void Write(Level level, const std::string& name, const std::vector<Field>& with, const Field* call,
             size_t ncall, std::string_view msg, const std::source_location& loc) const {
    Buffer out;
    const std::string ts = FormatTimestamp(clock_());
    std::string trace;
    // Lines at or above stackLevel_ carry a trace; NewLogger sets that level to Warn in
    // development and Error otherwise.
    if (stacks_ && level >= stackLevel_) trace = stack::Current(/*skipLogger=*/true);

    if (json_) {
      out.append(std::string_view("{\"level\":\""));
      out.append(LevelName(level));
      out.append(std::string_view("\",\"timestamp\":\""));
      out.append(ts);
      out.push_back('"');
      if (!name.empty()) {
        out.append(std::string_view(",\"logger\":"));
        AppendQuoted(out, name);
      }
      if (caller_) {
        // The caller is built in a buffer of its own so that it can be escaped like any other JSON
        // string.
        out.append(std::string_view(",\"caller\":\""));
        Buffer c;
        AppendCaller(c, loc);
        AppendEscaped(out, std::string_view(c.data(), c.size()));
        out.push_back('"');
      }
      out.append(std::string_view(",\"msg\":"));
      AppendQuoted(out, msg);
      ForEachField(with, call, ncall, [&out](const Field& f) {
        out.push_back(',');
        AppendQuoted(out, f.key);
        out.push_back(':');
        AppendValue(out, f.value);
      });
      if (!trace.empty()) {
        out.append(std::string_view(",\"stacktrace\":"));
        AppendQuoted(out, trace);
      }
      out.append(std::string_view("}\n"));
    } else {
      // Console: tab-separated head, the fields as one JSON object, the stack on its own lines.
      out.append(ts);
      out.push_back('\t');
      out.append(LevelName(level));
      if (!name.empty()) {
        out.push_back('\t');
        AppendEscaped(out, name);
      }
      if (caller_) {
        out.push_back('\t');
        AppendCaller(out, loc);
      }
      out.push_back('\t');
      AppendEscaped(out, msg);
      out.append(std::string_view("\t{"));
      bool first = true;
      ForEachField(with, call, ncall, [&out, &first](const Field& f) {
        if (!first) out.append(std::string_view(", "));
        first = false;
        AppendQuoted(out, f.key);
        out.append(std::string_view(": "));
        AppendValue(out, f.value);
      });
      out.push_back('}');
      if (!trace.empty()) {
        out.push_back('\n');
        out.append(trace);
      }
      out.push_back('\n');
    }

    // Only the sink call is under the lock, so lines from different threads never interleave while
    // their formatting still runs in parallel.
    std::lock_guard<std::mutex> lock(mu_);
    sink_(std::string_view(out.data(), out.size()));
  }

 private:
  // The logger's own fields, then the handle's, then the call's: the order of every line.
  template <class Fn>
  void ForEachField(const std::vector<Field>& with, const Field* call, size_t ncall, Fn&& fn) const {
    for (const auto& f : base_) fn(f);
    for (const auto& f : with) fn(f);
    for (size_t i = 0; i < ncall; ++i) fn(call[i]);
  }

  const Level min_;
  const bool json_;
  const bool caller_;
  const bool stacks_;
  const Level stackLevel_;
  const std::vector<Field> base_;  // node_id, service, version
  const std::function<void(std::string_view)> sink_;
  const std::function<std::chrono::system_clock::time_point()> clock_;
  mutable std::mutex mu_;  // one line at a time into the sink
};

Sugared::Sugared() = default;

Sugared::Sugared(std::shared_ptr<const Core> core) : core_(std::move(core)) {}

Sugared Sugared::Named(std::string_view name) const {
  Sugared child = *this;
  if (name.empty()) return child;
  // Names join with dots, so Named("a").Named("b") gives "a.b"; an empty name returns an unchanged
  // copy.
  if (child.name_.empty()) {
    child.name_ = std::string(name);
  } else {
    child.name_ += '.';
    child.name_ += name;
  }
  return child;
}

Sugared Sugared::With(Fields fields) const {
  Sugared child = *this;
  // The copy gets the new fields appended; the handle it came from keeps its own.
  child.fields_.insert(child.fields_.end(), fields.begin(), fields.end());
  return child;
}

// A default-constructed handle has no core, so every level is off and everything is dropped.
bool Sugared::Enabled(Level level) const { return core_ != nullptr && core_->Enabled(level); }

void Sugared::Log(Level level, std::string_view msg, Fields f, Loc loc) const {
  // Fatal never returns, so the Emit below runs only for the other levels.
  if (level == Level::Fatal) Fatal(msg, f, loc);
  Emit(level, msg, f, loc);
}

void Sugared::Emit(Level level, std::string_view msg, Fields f, Loc loc) const {
  if (Enabled(level)) core_->Write(level, name_, fields_, f.begin(), f.size(), msg, loc);
}

void Sugared::Fatal(std::string_view msg, Fields f, Loc loc) const {
  Emit(Level::Fatal, msg, f, loc);
  // Flushes every C stdio stream first, because _Exit does not.
  std::fflush(nullptr);
  std::_Exit(1);  // like a process exit: no destructors race the threads still running
}

customErrors::Result<Logger> NewLogger(const Config& cfg) { return NewLogger(cfg, Options{}); }

customErrors::Result<Logger> NewLogger(const Config& cfg, Options opts) {
  auto level = ParseLevel(cfg.Level);
  if (!level.ok()) {
    return customErrors::Error::WrapText(
        level.error(), "[logger] failed to parse log level: " + level.error().Text());
  }
  bool json;
  if (cfg.Encoding == "json") {
    json = true;
  } else if (cfg.Encoding == "console") {
    json = false;
  } else {
    auto cause = customErrors::Error::New(fmt::format("no encoder registered for name \"{}\"", cfg.Encoding));
    return customErrors::Error::WrapText(cause, "[logger] failed to build logger: " + cause.Text());
  }
  // Loads the local time zone now, so the localtime_r calls in FormatTimestamp use it.
  tzset();
  // Symbolising the first stack reads the binary's debug information; do it now rather than
  // inside the first failing tick.
  if (!cfg.DisableStacktrace) stack::WarmUp();
  // Every line carries these three fields before any others.
  std::vector<Field> base{{"node_id", cfg.NodeID}, {"service", cfg.ServiceName}, {"version", cfg.ServiceVersion}};
  auto core = std::make_shared<const Core>(*level, json, !cfg.DisableCaller, !cfg.DisableStacktrace,
                                           cfg.Development ? Level::Warn : Level::Error, std::move(base),
                                           std::move(opts));
  return Logger(Sugared(std::move(core)), cfg);
}

}  // namespace logger

namespace logger {
// The same capture Write uses for the stacktrace field.
std::string StackTrace() { return stack::Current(/*skipLogger=*/true); }
}  // namespace logger
