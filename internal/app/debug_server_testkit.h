// Test support: CPU profile requests to a debug server on 127.0.0.1, and the exported
// functions of a process for its symbol look-up.
#pragma once

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/tools/wait_testkit.h"
#include "tools/pkg/httpserver/hostile_clients_testkit.h"

namespace app::testkit {

// How long a profile may run on after its client has gone: well inside the default length (30 s)
// that a profile which missed its client's going would run.
inline constexpr std::chrono::seconds kProfileEndsWithItsClient{15};

namespace detail {

inline bool InUse(const std::string& answer) {
  return answer.find("cpu profiling already in use") != std::string::npos;
}

// Profile requests (query as "?seconds=N"), each on a connection of its own, until one is not
// refused for the profile before it, which has stopped sampling but may still be writing its
// file: until then, on a loaded machine, every request is answered "in use". Each request's
// connection and its first answer, if any, are given to taken; false from it ends the asking.
inline void AskUntilNotInUse(int port, const std::string& query,
                             const std::function<bool(std::unique_ptr<httpserver::testkit::RawConnection>&,
                                                      std::string& answer)>& taken) {
  const auto deadline = std::chrono::steady_clock::now() + tools::testkit::kPatience;
  do {
    auto c = std::make_unique<httpserver::testkit::RawConnection>(port);
    c->Send("GET /debug/pprof/profile" + query + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string answer;
    if (!taken(c, answer) || !InUse(answer)) return;
  } while (std::chrono::steady_clock::now() < deadline);
}

}  // namespace detail

// A profile request on a connection of its own, once started() tells that its profile runs
// (nothing else may profile meanwhile). None when it was answered instead (the answer in early).
inline std::unique_ptr<httpserver::testkit::RawConnection> BeginProfile(int port, const std::string& query,
                                                                        const std::function<bool()>& started,
                                                                        std::string& early) {
  std::unique_ptr<httpserver::testkit::RawConnection> running;
  early.clear();
  detail::AskUntilNotInUse(port, query, [&](auto& c, std::string& answer) {
    const auto deadline = std::chrono::steady_clock::now() + tools::testkit::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (started()) {
        running = std::move(c);
        return false;
      }
      bool closed = false;
      answer = c->ReadUntilClosed(std::chrono::milliseconds(10), &closed);
      if (!answer.empty() || closed) {
        if (!closed) answer += c->ReadUntilClosed(tools::testkit::kPatience);
        early = answer;
        return true;
      }
    }
    return false;
  });
  return running;
}

// The whole answer to a profile request (asked again while the last profile is on its way out).
inline std::string Profile(int port, const std::string& query) {
  std::string whole;
  detail::AskUntilNotInUse(port, query, [&](auto& c, std::string& answer) {
    whole = answer = c->ReadUntilClosed(tools::testkit::kPatience);
    return true;
  });
  return whole;
}

struct ExportedFunction {
  std::uintptr_t address = 0;  // where it is loaded in the process
  std::size_t size = 0;
  std::string name;
};

namespace detail {

template <class T>
bool ReadAt(int fd, off_t at, T* out, std::size_t n = 1) {
  return ::pread(fd, out, sizeof(T) * n, at) == static_cast<ssize_t>(sizeof(T) * n);
}

// Each exported function of one ELF file loaded at mapStart (its mapping of offset 0).
inline void ExportedFunctionsOf(const std::string& path, std::uintptr_t mapStart,
                                const std::function<void(const ExportedFunction&)>& each) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closeAtEnd{fd};
  Elf64_Ehdr eh{};
  if (!ReadAt(fd, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    return;
  std::vector<Elf64_Phdr> ph(eh.e_phnum);
  if (!ReadAt(fd, static_cast<off_t>(eh.e_phoff), ph.data(), ph.size())) return;
  std::optional<std::uintptr_t> bias;
  for (const auto& p : ph)
    if (p.p_type == PT_LOAD && p.p_offset == 0) bias = mapStart - (p.p_vaddr & ~std::uintptr_t{0xfff});
  if (!bias) return;
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  if (!ReadAt(fd, static_cast<off_t>(eh.e_shoff), sh.data(), sh.size())) return;
  for (const auto& s : sh) {
    if (s.sh_type != SHT_DYNSYM || s.sh_link >= sh.size() || s.sh_entsize != sizeof(Elf64_Sym)) continue;
    std::vector<Elf64_Sym> syms(s.sh_size / sizeof(Elf64_Sym));
    std::string names(sh[s.sh_link].sh_size, '\0');
    if (!ReadAt(fd, static_cast<off_t>(s.sh_offset), syms.data(), syms.size()) ||
        !ReadAt(fd, static_cast<off_t>(sh[s.sh_link].sh_offset), names.data(), names.size()))
      return;
    for (const auto& sym : syms) {
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF || sym.st_value == 0 ||
          sym.st_name >= names.size())
        continue;
      each({*bias + sym.st_value, sym.st_size, std::string(names.c_str() + sym.st_name)});
    }
  }
}

}  // namespace detail

// Of the exported functions of every file mapped into process pid (0: this one) at least
// minSize bytes long, the one with the longest name; none when nothing could be read.
inline std::optional<ExportedFunction> LongestExportedFunction(pid_t pid = 0, std::size_t minSize = 2) {
  std::ifstream maps(pid == 0 ? std::string("/proc/self/maps") : "/proc/" + std::to_string(pid) + "/maps");
  std::map<std::string, std::uintptr_t> starts;  // each file's mapping of offset 0
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode >> path;
    if (path.empty() || path[0] != '/' || std::stoull(offset, nullptr, 16) != 0) continue;
    starts.emplace(path, std::stoull(range.substr(0, range.find('-')), nullptr, 16));
  }
  std::optional<ExportedFunction> longest;
  for (const auto& [path, start] : starts) {
    detail::ExportedFunctionsOf(path, start, [&](const ExportedFunction& f) {
      if (f.size >= minSize && (!longest || f.name.size() > longest->name.size())) longest = f;
    });
  }
  return longest;
}

}  // namespace app::testkit
