// Names and folders of record files on disk and in the object store, shared by both
// recorders. A record lives in <root>/<event id>/<start time>; the event id must be exactly
// one folder name, and two records of one event started in the same second get two folders.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/pkg/customErrors/error.h"

namespace tools {

// The time in the local zone as YYYY-MM-DDTHH-MM-SS.
std::string FormatRecordTime(std::chrono::sys_seconds t);

// Refuses what cannot serve as exactly one folder name: empty, ".", "..", or a text holding
// '/', NUL or another control character.
customErrors::Error CheckFolderName(std::string_view name);

// Refuses NUL and other control characters in an object-key prefix; its '/' structure stays.
customErrors::Error CheckObjectKeyPrefix(std::string_view prefix);

// base and name joined as an object key: one '/' between parts, empty and "." parts dropped
// (a leading '/' of base stays).
std::string JoinObjectKey(std::string_view base, std::string_view name);

// Creates root/eventID/<start time> with the missing parents, folders mode 0700 (records are
// not for other local users). The last folder is made exclusively: when one of that name
// exists, the next free of "<time>-1", "<time>-2", ... is taken, so a record never shares or
// truncates another's files. Parts are joined as file paths (redundant separators and "."
// dropped). The error is the file system's.
customErrors::Result<std::filesystem::path> CreateRecordFolder(const std::filesystem::path& root,
                                                               const std::string& eventID,
                                                               std::chrono::sys_seconds start);

}  // namespace tools
