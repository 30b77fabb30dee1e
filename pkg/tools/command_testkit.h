// Test support: runs an outside tool through the shell and collects its exit status and its
// standard output (standard error too when the command redirects it).
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace tools::testkit {

struct CommandRun {
  int status = -1;  // exit status; -1 when the command could not run or was killed
  std::string output;
};

inline CommandRun RunCommand(const std::string& cmd) {
  CommandRun run;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  std::array<char, 4096> buf;
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) run.output.append(buf.data(), n);
  const int st = ::pclose(p);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

}  // namespace tools::testkit
