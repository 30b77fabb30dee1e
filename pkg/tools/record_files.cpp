/*
 * Builds record names and folders: timestamps, folder-name and key-prefix checks, object-key
 * joining and the exclusive creation of a record's folder. CreateRecordFolder checks the event id
 * with CheckFolderName, makes missing parents through MakeParents and names the final folder with
 * FormatRecordTime, adding a numeric suffix on collision. Errors from system calls carry the call,
 * the path and the strerror text through Errno.
 */
#include "pkg/tools/record_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace tools {

using customErrors::Error;

namespace {

// NUL and the other bytes below 0x20, plus DEL (0x7F).
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

Error Errno(std::string_view what, const std::filesystem::path& p, int e) {
  return Error::New(fmt::format("{} {}: {}", what, p.string(), std::strerror(e)));
}

// mkdir -p with mode for the folders it makes; existing ones are left as they are.
Error MakeParents(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path at;
  // Walking the path part by part rebuilds it prefix by prefix, so each missing level is made in
  // order from the top.
  for (const auto& part : dir) {
    at /= part;
    // The root part "/" already exists, and an empty part comes from a trailing separator.
    if (part == "/" || part.empty()) continue;
    // EEXIST accepts any existing entry and leaves its mode unchanged.
    if (::mkdir(at.c_str(), mode) == 0 || errno == EEXIST) continue;
    return Errno("mkdir", at, errno);
  }
  return {};
}

}  // namespace

std::string FormatRecordTime(std::chrono::sys_seconds t) {
  const std::time_t secs = t.time_since_epoch().count();
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0; every field is zero-padded to a fixed width.
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

Error CheckFolderName(std::string_view name) {
  if (name.empty() || name == "." || name == "..")
    return Error::New(fmt::format("event id {:?} is not a folder name", std::string(name)));
  // Each byte is checked alone, so a multibyte UTF-8 name passes as long as no byte is '/' or a
  // control byte.
  for (unsigned char c : name)
    if (c == '/' || IsControl(c)) return Error::New(fmt::format("event id {:?} is not a folder name", std::string(name)));
  return {};
}

Error CheckObjectKeyPrefix(std::string_view prefix) {
  for (unsigned char c : prefix)
    if (IsControl(c)) return Error::New(fmt::format("s3 base path {:?} holds a control character", std::string(prefix)));
  return {};
}

std::string JoinObjectKey(std::string_view base, std::string_view name) {
  // Example: base "/a//b/" and name "./c": out starts as "/", base yields parts "", "a", "", "b",
  // "" of which "a" and "b" are kept, name yields "." and "c", and the result is "/a/b/c".
  std::string out = base.starts_with('/') ? "/" : "";
  bool first = true;
  for (std::string_view whole : {base, name}) {
    std::size_t at = 0;
    // Using "<=" lets the part after the last '/' be read; at then passes the size and the loop
    // ends.
    while (at <= whole.size()) {
      std::size_t end = whole.find('/', at);
      if (end == std::string_view::npos) end = whole.size();
      const std::string_view part = whole.substr(at, end - at);
      if (!part.empty() && part != ".") {
        if (!first) out.push_back('/');
        out.append(part);
        first = false;
      }
      at = end + 1;
    }
  }
  return out;
}

customErrors::Result<std::filesystem::path> CreateRecordFolder(const std::filesystem::path& root,
                                                               const std::string& eventID,
                                                               std::chrono::sys_seconds start) {
  if (Error err = CheckFolderName(eventID)) return err;
  // lexically_normal drops redundant separators and "." parts; CheckFolderName has already refused
  // ".." and '/' in eventID.
  const std::filesystem::path parent = (root / eventID).lexically_normal();
  const std::string name = FormatRecordTime(start);
  constexpr int kMaxNames = 1000;
  constexpr int kMaxParentTries = 100;
  // suffix lives outside the retry loop, so after the parent is remade the search resumes at the
  // same name.
  int suffix = 0;
  // Two bounds: 1000 candidate names and 100 rebuilds of the parent.
  for (int tries = 0; suffix < kMaxNames && tries < kMaxParentTries; ++tries) {
    if (Error err = MakeParents(parent, 0700)) return err;
    for (; suffix < kMaxNames; ++suffix) {
      const std::filesystem::path dir = parent / (suffix == 0 ? name : fmt::format("{}-{}", name, suffix));
      // mkdir fails with EEXIST when the name is taken, so a folder is never shared; if "<time>"
      // and "<time>-1" exist, the result is "<time>-2".
      if (::mkdir(dir.c_str(), 0700) == 0) return dir;
      // The clean-up of an earlier record may remove the event's folder, empty then, at any
      // moment: make it again. Once this record's folder exists, that folder is not empty.
      if (errno == ENOENT) break;
      // Any other failure, such as a permission error, is returned at once.
      if (errno != EEXIST) return Errno("mkdir", dir, errno);
    }
  }
  return Error::New(fmt::format("no free record folder for {} in {}", name, parent.string()));
}

}  // namespace tools
