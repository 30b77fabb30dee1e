// JSON string escaping shared by the writers of JSON text (log lines, the speech index).
// Header-only, like utf8.h, so low-level packages need not link the tools library. Pure.
#pragma once

#include <string_view>

#include "pkg/tools/utf8.h"

namespace tools {

struct JSONEscapeOptions {
  // Also "<", ">", "&" as \u003c, \u003e, \u0026 and U+2028, U+2029 as \u2028, \u2029, so the
  // text is safe inside HTML and JavaScript.
  bool htmlSafe = false;
};

// Appends the body of a JSON string (without quotes) to out, which needs append(const char*,
// const char*) and push_back(char). Bytes that are not valid UTF-8 become U+FFFD, so the
// output is always valid JSON whatever the input.
template <class Out>
void AppendJSONEscaped(Out& out, std::string_view s, JSONEscapeOptions opt = {}) {
  constexpr std::string_view kHex = "0123456789abcdef";
  auto put = [&out](std::string_view t) { out.append(t.data(), t.data() + t.size()); };
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': put("\\\""); break;
        case '\\': put("\\\\"); break;
        case '\n': put("\\n"); break;
        case '\r': put("\\r"); break;
        case '\t': put("\\t"); break;
        default:
          if (c < 0x20 || (opt.htmlSafe && (c == '<' || c == '>' || c == '&'))) {
            const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            put(std::string_view(esc, sizeof esc));
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      put("\\ufffd");
      ++i;
    } else if (opt.htmlSafe && n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      put(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
    } else {
      put(s.substr(i, n));
      i += n;
    }
  }
}

}  // namespace tools
