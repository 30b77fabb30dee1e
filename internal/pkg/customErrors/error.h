// Errors as values: an Error is empty (success) or a chain of messages ending in a cause.
// Wrapping reads "msg: cause"; Is() matches a sentinel anywhere in the chain by identity.
// Values are immutable and cheap to copy, so they may cross threads freely.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace customErrors {

class Error {
 public:
  Error() = default;  // no error

  // A new error value with its own identity (sentinels are made this way once).
  static Error New(std::string text);
  // "msg: cause", still matching cause and everything cause matches.
  static Error Wrap(const Error& cause, std::string_view msg);
  // A wrap whose whole text is given (formats where the cause is not at the end).
  static Error WrapText(const Error& cause, std::string text);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty for no error.
  const std::string& Text() const;
  // True when this error or any cause it wraps is target (by identity).
  bool Is(const Error& target) const;
  // The directly wrapped cause, or an empty error.
  Error Unwrap() const;

  // Identity, not text.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

inline Error Wrap(const Error& cause, std::string_view msg) { return Error::Wrap(cause, msg); }

// What a Result built from an empty Error holds instead ("result without a value"): such a
// Result would otherwise claim success with nothing to read.
const Error& ErrResultWithoutValue();

// A value or an error; an ok Result always holds a value.
template <class T>
class Result {
 public:
  Result(T v) : value_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : err_(e ? std::move(e) : ErrResultWithoutValue()) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace customErrors
