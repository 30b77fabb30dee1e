// The process entry point: the command line, the optional KEY=VALUE file, the configuration,
// the instance's address, the descriptor limit, the debug server, then the service's start-up.
#include <unistd.h>

#include <optional>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "configs/config.h"
#include "internal/app/app.h"
#include "internal/app/debug_server.h"
#include "internal/app/envfile.h"
#include "internal/app/open_files.h"
#include "internal/pkg/mixhallManager/mixhallManager.h"
#include "logger/plain.h"
#include "pkg/tools/worker_pool.h"
#include "tools/pkg/net/net.h"

namespace {

void Usage(const char* prog) {
  std::fprintf(stderr, "Usage of %s:\n  -env string\n    \tenv for use\n", prog);
}

// The one option, -env (or --env, with its value as the next argument or after "="). Parsing
// stops at the first argument that is not an option; such arguments are ignored.
std::string ParseCommandLine(int argc, char** argv) {
  std::string env;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    if (a.empty() || a[0] == '-' || a[0] == '=') {
      std::fprintf(stderr, "bad flag syntax: %s\n", argv[i]);
      Usage(argv[0]);
      std::exit(2);
    }
    std::string_view name = a;
    std::optional<std::string_view> value;
    if (const auto eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    if (name == "h" || name == "help") {
      Usage(argv[0]);
      std::exit(0);
    }
    if (name != "env") {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()), name.data());
      Usage(argv[0]);
      std::exit(2);
    }
    if (!value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -env\n");
        Usage(argv[0]);
        std::exit(2);
      }
      value = argv[++i];
    }
    env = std::string(*value);
  }
  return env;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and the registry's
  // watcher alone takes the termination signals.
  mixhallManager::BlockShutdownSignals();
  // A reader of the output that goes away (a `| tee` ended by the same Ctrl-C, a stopped log
  // collector) must not end the process mid-shutdown: its writes then fail with EPIPE, which
  // the loggers drop, and sockets report the same as an error.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string envFile = ParseCommandLine(argc, argv);
  if (!envFile.empty()) {
    std::printf("env is used %s\n", envFile.c_str());
    if (customErrors::Error err = app::LoadEnvFile(envFile)) {
      std::printf("env parse err %s\n", err.Text().c_str());
      std::fflush(stdout);
      return 255;
    }
  }

  auto cfg = configs::NewConfig();
  if (!cfg.ok()) {
    logger::PlainLogf("Config error: {}", cfg.error().Text());
    return 1;
  }
  std::printf("service version: %s\n", cfg->ServiceVersion.c_str());
  std::fflush(stdout);

  auto addr = net::NetAddrOfInterface(cfg->NetInterfaceName, cfg->NetInterfaceAddrIndex);
  if (!addr.ok()) {
    logger::PlainLog(addr.error().Text());
    return 1;
  }
  configs::SetNetAddr(*cfg, *addr);
  // Sized here, once: the cores and the CPU quota the process starts with.
  (void)tools::WorkerPool::Default();
  // Before the first server: their connection caps fit the limit.
  const app::ServerLimits limits = app::FitToOpenFileLimit(app::RaiseOpenFileLimit(), {}, {});
  for (const std::string& line : limits.log) logger::PlainLog(line);

  std::thread([host = cfg->ListenIP, port = cfg->PprofPort, args = std::vector<std::string>(argv, argv + argc),
               debug = limits.debug] {
    if (app::ServeDebug(host, port, args, debug)) logger::PlainLog("error start pprof");
  }).detach();

  app::App service(std::make_shared<const configs::Config>(std::move(*cfg)), limits.http);
  if (customErrors::Error err = service.Start()) {
    logger::PlainLog(err.Text());
    std::fflush(stdout);
    std::_Exit(1);  // threads of the half-started service are still running
  }
  return 0;
}
