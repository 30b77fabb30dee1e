// The structured, levelled logger every component writes through. A Sugared is a cheap
// handle (shared core, name, fields) that any thread may use at once; components take
// named children of the root and add fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "internal/pkg/customErrors/error.h"

namespace logger {

enum class Level { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

using Value = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string,
                           std::chrono::nanoseconds>;

// One key and value; integers, floats, texts, errors (as their text) and durations.
struct Field {
  std::string key;
  Value value;

  Field(std::string k, bool v) : key(std::move(k)), value(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Field(std::string k, T v)
      : key(std::move(k)),
        value(std::is_signed_v<T> ? Value(static_cast<std::int64_t>(v))
                                  : Value(static_cast<std::uint64_t>(v))) {}
  Field(std::string k, double v) : key(std::move(k)), value(v) {}
  Field(std::string k, float v) : key(std::move(k)), value(static_cast<double>(v)) {}
  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, const customErrors::Error& e) : key(std::move(k)), value(e.Text()) {}
  template <class R, class P>
  Field(std::string k, std::chrono::duration<R, P> d)
      : key(std::move(k)), value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
};

struct WriteToFileConfig {
  bool IsEnabled = false;
  std::string Path;
};

struct Config {
  std::string NodeID;
  std::string ServiceName;
  std::string ServiceVersion;
  std::string Level;
  std::string Encoding = "json";  // "json" or "console"; anything else, the empty name too, fails the build
  bool Development = false;
  bool DisableCaller = false;
  bool DisableStacktrace = false;
  std::shared_ptr<logger::WriteToFileConfig> WriteToFileConfig;
  std::string RequestIDFieldName;
};

// A printf-style format with the caller's location (fmt syntax: "{}").
template <class... A>
struct FormatAt {
  fmt::format_string<A...> fmt;
  std::source_location loc;
  template <class S>
  consteval FormatAt(const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : fmt(s), loc(l) {}
};

class Core;  // the sink, encoder and settings shared by all handles of one logger

class Sugared {
 public:
  using Fields = std::initializer_list<Field>;
  using Loc = std::source_location;

  Sugared();  // discards everything
  explicit Sugared(std::shared_ptr<const Core> core);

  // A child whose name is joined to this one's with ".".
  Sugared Named(std::string_view name) const;
  // A child carrying these fields on every line, after the ones already added.
  Sugared With(Fields fields) const;
  bool Enabled(Level level) const;

  // At a level chosen at run time; Fatal ends the process as Fatal() does.
  void Log(Level level, std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const;

  void Debug(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const { Emit(Level::Debug, msg, f, loc); }
  void Info(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const { Emit(Level::Info, msg, f, loc); }
  void Warn(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const { Emit(Level::Warn, msg, f, loc); }
  void Error(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const { Emit(Level::Error, msg, f, loc); }
  // Writes the line, then ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const;

  template <class... A>
  void Debugf(FormatAt<std::type_identity_t<A>...> f, A&&... a) const { Format(Level::Debug, f.loc, f.fmt, std::forward<A>(a)...); }
  template <class... A>
  void Infof(FormatAt<std::type_identity_t<A>...> f, A&&... a) const { Format(Level::Info, f.loc, f.fmt, std::forward<A>(a)...); }
  template <class... A>
  void Warnf(FormatAt<std::type_identity_t<A>...> f, A&&... a) const { Format(Level::Warn, f.loc, f.fmt, std::forward<A>(a)...); }
  template <class... A>
  void Errorf(FormatAt<std::type_identity_t<A>...> f, A&&... a) const { Format(Level::Error, f.loc, f.fmt, std::forward<A>(a)...); }
  template <class... A>
  [[noreturn]] void Fatalf(FormatAt<std::type_identity_t<A>...> f, A&&... a) const {
    Fatal(fmt::format(f.fmt, std::forward<A>(a)...), {}, f.loc);
  }

 private:
  // The one way to the core; every level but Fatal, which must also end the process.
  void Emit(Level level, std::string_view msg, Fields f, Loc loc) const;
  template <class... A>
  void Format(Level level, Loc loc, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(level)) Emit(level, fmt::format(f, std::forward<A>(a)...), {}, loc);
  }

  std::shared_ptr<const Core> core_;
  std::string name_;
  std::vector<Field> fields_;
};

// The built logger and its settings.
class Logger {
 public:
  Logger(Sugared root, Config cfg) : root_(std::move(root)), cfg_(std::move(cfg)) {}
  const Sugared& ZapLogger() const { return root_; }
  const Config& Settings() const { return cfg_; }

 private:
  Sugared root_;
  Config cfg_;
};

customErrors::Result<Logger> NewLogger(const Config& cfg);

// Where finished lines go and what time stamps them; the defaults are standard error and the
// system clock. Tests capture lines and pin the time here.
struct Options {
  // Receives one whole line (line break included) at a time, never two at once.
  std::function<void(std::string_view line)> sink;
  std::function<std::chrono::system_clock::time_point()> clock;
};
customErrors::Result<Logger> NewLogger(const Config& cfg, Options opts);

// The calling thread's stack in the layout of the "stacktrace" field (for faults that are
// logged with their stack in the message).
std::string StackTrace();

// Where an exception was thrown, for a catch site that logs it. ThrowMark is taken before the
// guarded work starts; ThrownStack, inside the catch, gives the stack of the throw of e (in
// the layout of StackTrace, starting at the function that threw) when e was thrown on this
// thread after the mark, and the empty text otherwise (e came from another thread, as a
// rethrown exception_ptr does, or another exception was thrown since).
std::uint64_t ThrowMark();
std::string ThrownStack(const std::exception& e, std::uint64_t mark);

// Level names in any letter case; the empty text is Info.
customErrors::Result<Level> ParseLevel(std::string_view text);
// "debug", "info", "warn", "error", "dpanic", "panic", "fatal".
std::string_view LevelName(Level level);
// RFC 3339 in local time with the zone offset and nanoseconds, trailing zeros dropped.
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

}  // namespace logger
