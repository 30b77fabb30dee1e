/*
 * Turns KEY=VALUE text into an ordered list of entries and applies such a file to the process
 * environment. Parser walks the text with one cursor (pos_, line_) that Run and Value share, so a
 * quoted value can take in further lines before Run moves on. Each value is expanded through
 * Resolve, which asks the lookup first and then the entries already set, and Set records it.
 * LoadEnvFile reads the whole file and parses all of it before its first setenv, so a file that
 * does not parse sets nothing.
 */
#include "internal/app/envfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

namespace app {

namespace {

using customErrors::Error;

bool IsKeyStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
// Keys may hold dots, but references stop at one (IsRefChar): "$a.b" resolves "a" and keeps ".b"
// as text.
bool IsKeyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }
bool IsRefChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Strips '\r' as well as blanks, so a CRLF line "A=1\r" gives the value "1" and leaves nothing
// after a closing quote.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Keeps views of the text and a reference to the lookup, so both must outlive Run; entries_ and
// index_ are kept in step by Set.
class Parser {
 public:
  Parser(std::string_view text, const configs::Lookup& present) : text_(text), present_(present) {}

  // Stops at the first error and returns only it; the entries parsed before it are dropped.
  customErrors::Result<std::vector<EnvEntry>> Run() {
    while (pos_ < text_.size()) {
      std::string_view line = NextLine();
      const std::size_t lineNo = line_;
      std::string_view s = TrimBlanks(line);
      if (s.empty() || s.front() == '#') continue;
      // "export" counts as a prefix only when a blank follows, so "export=1" sets a key named
      // export.
      if (s.rfind("export", 0) == 0 && s.size() > 6 && IsBlank(s[6])) s = TrimBlanks(s.substr(6));

      // The key ends at the first character that cannot be in a key, so "A B=x" leaves "B=x" as
      // rest and fails for the missing "=".
      std::size_t k = 0;
      while (k < s.size() && IsKeyChar(s[k])) ++k;
      const std::string_view key = s.substr(0, k);
      std::string_view rest = TrimBlanks(s.substr(k));
      // Messages show no text of the line: what is not a key may be a value (a secret), or
      // part of one pasted over several lines.
      if (key.empty() || !IsKeyStart(key.front())) {
        if (lineNo == 1 && s.rfind(kByteOrderMark, 0) == 0) {
          return Error::New("line 1: invalid variable name (the file begins with a byte-order mark)");
        }
        return Error::New(fmt::format("line {}: invalid variable name", lineNo));
      }
      if (rest.empty() || (rest.front() != '=' && rest.front() != ':')) {
        return Error::New(fmt::format("line {}: expected \"=\" after the variable name", lineNo));
      }
      rest = TrimBlanks(rest.substr(1));

      // lineNo was taken before this call, because a quoted value advances line_; errors name the
      // line where the key stands.
      auto value = Value(key, rest, lineNo);
      if (!value.ok()) return value.error();
      // The environment cannot hold it: setenv would cut the value there.
      if (value->find('\0') != std::string::npos) {
        return Error::New(fmt::format("line {}: NUL byte in the value of {}", lineNo, key));
      }
      Set(std::string(key), std::move(*value));
    }
    return std::move(entries_);
  }

 private:
  // The next physical line, without its line break.
  std::string_view NextLine() {
    const std::size_t end = text_.find('\n', pos_);
    const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
    std::string_view line = text_.substr(pos_, stop - pos_);
    pos_ = end == std::string_view::npos ? text_.size() : end + 1;
    ++line_;
    return line;
  }

  customErrors::Result<std::string> Value(std::string_view key, std::string_view rest, std::size_t lineNo) {
    if (rest.empty()) return std::string();
    const char quote = rest.front();
    if (quote != '\'' && quote != '"') {
      // A bare value ends where a comment starts: a # after a blank.
      for (std::size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] == '#' && IsBlank(rest[i - 1])) {
          rest = TrimBlanks(rest.substr(0, i));
          break;
        }
      }
      return Expand(rest, /*escapes=*/false);
    }

    // Quoted: the value may go on over further lines until its closing quote.
    std::string raw;
    std::string_view seg = rest.substr(1);
    for (;;) {
      std::size_t i = 0;
      for (; i < seg.size(); ++i) {
        // Inside double quotes a backslash takes the next character along, so \" does not close
        // the value; single quotes have no escapes.
        if (quote == '"' && seg[i] == '\\' && i + 1 < seg.size()) {
          ++i;
          continue;
        }
        if (seg[i] == quote) break;
      }
      if (i < seg.size()) {
        raw.append(seg.substr(0, i));
        std::string_view after = TrimBlanks(seg.substr(i + 1));
        // Only blanks or a # comment may follow the closing quote.
        if (!after.empty() && after.front() != '#') {
          return Error::New(fmt::format("line {}: unexpected text after the closing quote of {}", lineNo, key));
        }
        break;
      }
      raw.append(seg);
      // No line is left to continue the value in.
      if (pos_ >= text_.size()) {
        return Error::New(fmt::format("line {}: unterminated quoted value of {}", lineNo, key));
      }
      // The line break between segments stays in the value: "A=\"one\ntwo\"" gives "one\ntwo".
      raw.push_back('\n');
      seg = NextLine();
    }
    if (quote == '\'') return raw;
    return Expand(raw, /*escapes=*/true);
  }

  // References, and for double-quoted values the backslash escapes.
  std::string Expand(std::string_view s, bool escapes) const {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '\\' && i + 1 < s.size()) {
        const char n = s[i + 1];
        if (n == '$') {
          out.push_back('$');
          ++i;
          continue;
        }
        if (escapes) {
          const char* map = nullptr;
          switch (n) {
            case 'n': map = "\n"; break;
            case 'r': map = "\r"; break;
            case 't': map = "\t"; break;
            case '\\': map = "\\"; break;
            case '"': map = "\""; break;
            default: break;
          }
          if (map) {
            out.append(map);
            ++i;
            continue;
          }
        }
        out.push_back(c);
        continue;
      }
      if (c != '$' || i + 1 >= s.size()) {
        out.push_back(c);
        continue;
      }
      // A ${ without a closing brace, or with a character outside IsRefChar, keeps its '$' as
      // text, so "${A-b}" stays whole.
      if (s[i + 1] == '{') {
        const std::size_t close = s.find('}', i + 2);
        const std::string_view name =
            close == std::string_view::npos ? std::string_view() : s.substr(i + 2, close - i - 2);
        bool valid = !name.empty();
        for (char ch : name) valid = valid && IsRefChar(ch);
        if (!valid) {
          out.push_back(c);
          continue;
        }
        out.append(Resolve(name));
        i = close;
        continue;
      }
      std::size_t j = i + 1;
      while (j < s.size() && IsRefChar(s[j])) ++j;
      if (j == i + 1) {  // "$(" and a lone "$" stay as they are: nothing is ever run
        out.push_back(c);
        continue;
      }
      out.append(Resolve(s.substr(i + 1, j - i - 1)));
      // Leaves i on the name's last character, so the loop's ++i lands just after it.
      i = j - 1;
    }
    return out;
  }

  // The value the variable will have once the file is applied.
  std::string Resolve(std::string_view name) const {
    const std::string key(name);
    if (present_) {
      if (auto v = present_(key)) return *v;
    }
    auto it = index_.find(key);
    return it == index_.end() ? std::string() : entries_[it->second].value;
  }

  // A repeated key keeps its first position and takes the new value: "B=1\nA=2\nB=3" gives B=3,
  // then A=2.
  void Set(std::string key, std::string value) {
    auto [it, fresh] = index_.emplace(key, entries_.size());
    if (fresh) {
      entries_.push_back({std::move(key), std::move(value)});
    } else {
      entries_[it->second].value = std::move(value);
    }
  }

  std::string_view text_;
  const configs::Lookup& present_;
  std::size_t pos_ = 0;
  std::size_t line_ = 0;
  std::vector<EnvEntry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Lowers the first letter of a strerror message, turning "No such file..." into "no such file...".
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

customErrors::Result<std::vector<EnvEntry>> ParseEnv(std::string_view text, const configs::Lookup& present) {
  return Parser(text, present).Run();
}

customErrors::Error LoadEnvFile(const std::string& path) {
  // A directory opens like a file; only the read tells.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New(fmt::format("open {}: {}", path, LowerFirst(std::strerror(errno))));
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried, and only other failures end the load.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Error::New(fmt::format("read {}: {}", path, LowerFirst(std::strerror(err))));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

  const configs::Lookup present = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  auto entries = ParseEnv(text, present);
  if (!entries.ok()) return Error::Wrap(entries.error(), path);
  for (const EnvEntry& e : *entries) {
    // With overwrite 0, a variable that is already present keeps its value; if a setenv fails, the
    // entries before it stay set.
    if (::setenv(e.key.c_str(), e.value.c_str(), /*overwrite=*/0) != 0) {
      return Error::New(fmt::format("setenv {}: {}", e.key, LowerFirst(std::strerror(errno))));
    }
  }
  return {};
}

}  // namespace app
