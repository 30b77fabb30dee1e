// The plain process log: standard error, each line prefixed with the local date and time as
// "2006/01/02 15:04:05 ". It serves before the structured logger exists and for the few
// components that write outside it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace logger {

// Writes one line (a line break is added when text has none).
void PlainLog(std::string_view text);

template <class... A>
void PlainLogf(fmt::format_string<A...> f, A&&... a) {
  PlainLog(fmt::format(f, std::forward<A>(a)...));
}

// Tests take the finished lines here (nothing goes to standard error meanwhile); an empty
// function restores standard error.
void SetPlainSink(std::function<void(std::string_view line)> sink);

}  // namespace logger
