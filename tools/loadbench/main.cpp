// Load bench of the real server: starts the server binary, launches E events of P participants
// of whom T talk, drives them over gRPC and direct UDP from one fake SFU that replays pre-encoded
// Opus packets (so the load generator stays cheap), and reports for a bounded window:
// - the server's CPU per tick (from /proc, by thread kind) against the codec work of the same
//   load measured alone in this run (the floor: decodes, all-mix and own encodes);
// - late ticks: the ticker's "ADDITIONALTICK!" lines, mixhall_processing_latency_us, and
//   ticks done against ticks due;
// - each listener's cadence: inter-arrival of its packets at the SFU, from kernel timestamps.
#include <fmt/format.h>
#include <httplib.h>
#include <grpcpp/grpcpp.h>
#include <sched.h>
#include <time.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/mixhall/process_testkit.h"
#include "configs/config.h"
#include "internal/pkg/mixhall/codec_work.h"
#include "internal/pkg/mixhall/fake_controller.h"
#include "internal/pkg/mixhall/fake_sfu.h"
#include "mixhall/mixhall.grpc.pb.h"
#include "pkg/tools/temp_dir_testkit.h"
#include "pkg/tools/worker_pool.h"

namespace {

using Clock = std::chrono::steady_clock;
using mixhall::testkit::Check;
using mixhall::testkit::Env;
using mixhall::testkit::Process;

constexpr auto kTick = std::chrono::milliseconds(20);
constexpr int kHistogramBins = 1000;  // 0.1 ms each, up to 100 ms

struct Options {
  std::string server, envFile, name;
  int events = 10, participants = 100, talkers = 5;
  double seconds = 20, warmup = 5;
  std::string serverCpus, benchCpus;
  int codecTicks = 100;
  int udpBase = 47000;
  std::string profile;  // where to keep a CPU profile of the server over the window
};

void Usage(const char* prog) {
  std::fprintf(stderr,
               "Usage: %s --server BIN --env FILE [--load a|b] [--events E --participants P --talkers T]\n"
               "          [--seconds S] [--warmup S] [--server-cpus LIST] [--bench-cpus LIST]\n"
               "          [--codec-ticks N] [--udp-base PORT] [--profile FILE]\n"
               "  --load a: 10 events x 100 participants x 5 talkers; b: 200 x 6 x 2\n"
               "  --server-cpus: taskset list for the server (and for the codec work alone)\n"
               "  --profile: the server's CPU profile over the window, from its debug server\n",
               prog);
}

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    auto num = [&](auto& out) {
      char* end = nullptr;
      const double d = std::strtod(v.c_str(), &end);
      if (*end != '\0' || !(d > 0)) return false;
      out = static_cast<std::remove_reference_t<decltype(out)>>(d);
      return true;
    };
    bool ok = true;
    if (a == "--server") o.server = v;
    else if (a == "--env") o.envFile = v;
    else if (a == "--load" && v == "a") o.events = 10, o.participants = 100, o.talkers = 5, o.name = "a";
    else if (a == "--load" && v == "b") o.events = 200, o.participants = 6, o.talkers = 2, o.name = "b";
    else if (a == "--events") ok = num(o.events);
    else if (a == "--participants") ok = num(o.participants);
    else if (a == "--talkers") o.talkers = std::atoi(v.c_str()), ok = o.talkers >= 0;
    else if (a == "--seconds") ok = num(o.seconds);
    else if (a == "--warmup") ok = num(o.warmup);
    else if (a == "--server-cpus") o.serverCpus = v;
    else if (a == "--bench-cpus") o.benchCpus = v;
    else if (a == "--codec-ticks") ok = num(o.codecTicks);
    else if (a == "--udp-base") ok = num(o.udpBase);
    else if (a == "--profile") o.profile = v;
    else return false;
    if (!ok) return false;
  }
  return !o.server.empty() && !o.envFile.empty() && o.talkers <= o.participants && o.seconds <= 600 &&
         o.warmup <= 120;
}

// "0-3,6" as a CPU set; empty when the list is empty or malformed.
bool ParseCpus(const std::string& list, cpu_set_t& set) {
  CPU_ZERO(&set);
  std::stringstream in(list);
  std::string part;
  int count = 0;
  while (std::getline(in, part, ',')) {
    int lo = 0, hi = 0;
    if (std::sscanf(part.c_str(), "%d-%d", &lo, &hi) == 2) {
    } else if (std::sscanf(part.c_str(), "%d", &lo) == 1) {
      hi = lo;
    } else {
      return false;
    }
    for (int c = lo; c <= hi && c < CPU_SETSIZE; ++c, ++count) CPU_SET(c, &set);
  }
  return count > 0;
}

bool PinThisThread(const std::string& list) {
  cpu_set_t set;
  return !list.empty() && ParseCpus(list, set) && sched_setaffinity(0, sizeof set, &set) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// CPU and context switches of one thread kind of the server.
struct ThreadUse {
  double cpuSeconds = 0;
  long long switches = 0;  // voluntary and involuntary
  int threads = 0;
};
using ThreadUses = std::map<std::string, ThreadUse>;

// Per thread id: name, CPU seconds, context switches; from /proc/PID/task.
std::map<int, std::pair<std::string, ThreadUse>> ReadThreads(int pid) {
  std::map<int, std::pair<std::string, ThreadUse>> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  DIR* d = ::opendir(base.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = base + "/" + e->d_name;
    const std::string stat = ReadFile(dir + "/stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = stat.substr(open + 1, close - open - 1);
    // Thread names the server does not set say which library made them; digits are dropped so
    // numbered pools fold into one kind.
    name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }),
               name.end());
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
    if (f.size() < 13) continue;
    ThreadUse u;
    u.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / tick;  // utime, stime
    std::istringstream status(ReadFile(dir + "/status"));
    std::string line;
    while (std::getline(status, line))
      if (line.find("ctxt_switches:") != std::string::npos) u.switches += std::stoll(line.substr(line.find(':') + 1));
    u.threads = 1;
    out[std::atoi(e->d_name)] = {name, u};
  }
  ::closedir(d);
  return out;
}

ThreadUses Delta(const std::map<int, std::pair<std::string, ThreadUse>>& a,
                 const std::map<int, std::pair<std::string, ThreadUse>>& b) {
  ThreadUses out;
  for (const auto& [tid, entry] : b) {
    ThreadUse& u = out[entry.first];
    auto it = a.find(tid);
    u.cpuSeconds += entry.second.cpuSeconds - (it != a.end() ? it->second.second.cpuSeconds : 0);
    u.switches += entry.second.switches - (it != a.end() ? it->second.second.switches : 0);
    u.threads += 1;
  }
  return out;
}

std::string LoadAverage() {
  std::string s = ReadFile("/proc/loadavg");
  std::istringstream in(s);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The codec work of the whole load alone, per tick, on this thread (pinned like the server).
double CodecWorkMs(const configs::Config& cfg, const Options& o) {
  std::vector<std::unique_ptr<mixhall::benchkit::CodecWork>> hubs;
  for (int e = 0; e < o.events; ++e)
    hubs.push_back(std::make_unique<mixhall::benchkit::CodecWork>(cfg, o.talkers, o.talkers > 0 && o.participants > o.talkers));
  for (int i = 0; i < 50; ++i)
    for (auto& h : hubs) h->Tick();
  const std::int64_t t0 = ThreadCpuNs();
  for (int i = 0; i < o.codecTicks; ++i)
    for (auto& h : hubs) h->Tick();
  return static_cast<double>(ThreadCpuNs() - t0) / 1e6 / o.codecTicks;
}

// The same codec work spread over `threads` threads (pinned like the server), as a server with
// one core per thread would run it, per tick. Sticky: each hub always on the same thread, so
// its codec state stays in one core's cache; else hubs are taken in turn by whichever thread
// is free, as a pool does, and move between cores from tick to tick.
// Paced: a tick every 20 ms as in the server, the threads idle in between; else back to back.
double ParallelCodecWorkMs(const configs::Config& cfg, const Options& o, std::size_t threads, bool sticky,
                           bool paced = false) {
  std::vector<std::unique_ptr<mixhall::benchkit::CodecWork>> hubs;
  for (int e = 0; e < o.events; ++e)
    hubs.push_back(std::make_unique<mixhall::benchkit::CodecWork>(cfg, o.talkers, o.talkers > 0 && o.participants > o.talkers));
  std::atomic<std::size_t> next{0};
  auto due = Clock::now();
  std::barrier sync(static_cast<std::ptrdiff_t>(threads), [&]() noexcept {
    next = 0;
    if (paced) std::this_thread::sleep_until(due += kTick);
  });
  std::atomic<std::int64_t> cpuNs{0};
  auto worker = [&](std::size_t k) {
    if (!o.serverCpus.empty()) (void)PinThisThread(o.serverCpus);
    std::int64_t t0 = 0;
    for (int tick = 0; tick < 50 + o.codecTicks; ++tick) {
      if (tick == 50) t0 = ThreadCpuNs();
      if (sticky) {
        for (std::size_t e = k; e < hubs.size(); e += threads) hubs[e]->Tick();
      } else {
        for (std::size_t e; (e = next.fetch_add(1)) < hubs.size();) hubs[e]->Tick();
      }
      sync.arrive_and_wait();
    }
    cpuNs += ThreadCpuNs() - t0;
  };
  std::vector<std::thread> crew;
  for (std::size_t k = 0; k < threads; ++k) crew.emplace_back(worker, k);
  for (auto& t : crew) t.join();
  return static_cast<double>(cpuNs.load()) / 1e6 / o.codecTicks;
}

// |gap - 20 ms| in 10 us bins up to 100 ms: the spread of a cadence around its period.
class Spread {
 public:
  static constexpr int kBins = 10000;
  void Add(double gapMs) {
    const double off = std::abs(gapMs - 20.0);
    ++bins_[static_cast<std::size_t>(std::clamp(static_cast<int>(off * 100), 0, kBins))];
    ++count_;
    if (gapMs >= 40) ++longGaps_;
  }
  void Merge(const Spread& o) {
    for (int b = 0; b <= kBins; ++b) bins_[static_cast<std::size_t>(b)] += o.bins_[static_cast<std::size_t>(b)];
    count_ += o.count_;
    longGaps_ += o.longGaps_;
  }
  std::uint64_t Count() const { return count_; }
  std::uint64_t LongGaps() const { return longGaps_; }
  // Upper edge of the bin holding the q-quantile, in ms.
  double Quantile(double q) const {
    const auto want = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_)));
    std::uint64_t seen = 0;
    for (int b = 0; b <= kBins; ++b)
      if ((seen += bins_[static_cast<std::size_t>(b)]) >= want && want > 0) return (b + 1) / 100.0;
    return 0;
  }
  double Within(double ms) const {
    std::uint64_t in = 0;
    for (int b = 0; b < static_cast<int>(ms * 100) && b <= kBins; ++b) in += bins_[static_cast<std::size_t>(b)];
    return count_ ? static_cast<double>(in) / static_cast<double>(count_) : 0;
  }
  std::string Text() const {
    return fmt::format("p50 {:.2f} p90 {:.2f} p99 {:.2f} p99.9 {:.2f} max {:.2f} ms; {:.1f} % within 1 ms; "
                       "{} gaps, {} of 40 ms or more",
                       Quantile(0.5), Quantile(0.9), Quantile(0.99), Quantile(0.999), Quantile(1.0),
                       100 * Within(1.0), count_, longGaps_);
  }

 private:
  std::vector<std::uint64_t> bins_ = std::vector<std::uint64_t>(kBins + 1);
  std::uint64_t count_ = 0, longGaps_ = 0;
};

// Per listener: packets and the gaps between them while measuring, by kind (talkers get their
// own mix, microphone-off listeners the all-mix chunks); and, per event, when the talkers' packets
// and the event's first microphone-off listener's packets arrived, to tell how far apart the two
// paths leave within one tick.
class Cadence {
 public:
  Cadence(int events, int participants, int talkers)
      : participants_(participants), talkers_(talkers),
        listeners_(static_cast<std::size_t>(events) * static_cast<std::size_t>(participants)),
        arrivals_(static_cast<std::size_t>(events)) {}

  void Add(std::uint32_t ssrc, std::chrono::nanoseconds arrival) {
    if (ssrc == 0 || ssrc > listeners_.size()) return;
    std::lock_guard lock(mu_);
    if (!measuring_) return;
    const std::size_t event = (ssrc - 1) / static_cast<std::size_t>(participants_);
    const int p = static_cast<int>((ssrc - 1) % static_cast<std::size_t>(participants_));
    Listener& l = listeners_[ssrc - 1];
    if (l.count++ > 0) (p < talkers_ ? talkerSpread_ : chunkSpread_).Add(std::chrono::duration<double, std::milli>(arrival - l.last).count());
    l.last = arrival;
    if (p < talkers_) arrivals_[event].talkers.push_back(arrival);
    else if (p == talkers_) arrivals_[event].chunks.push_back(arrival);
  }
  void Measure(bool on) {
    std::lock_guard lock(mu_);
    measuring_ = on;
  }

  struct Report {
    Spread talkers, chunks, all;
    Spread apart;  // |talker's packet - nearest chunk of its event| + 20 ms, so Spread reads it
    double medianPackets = 0, minPackets = 0;
    double talkersLaterMedianMs = 0;  // signed: talkers' packets after the chunks
  };
  Report Summarise() const {
    std::lock_guard lock(mu_);
    Report r;
    r.talkers = talkerSpread_;
    r.chunks = chunkSpread_;
    r.all.Merge(talkerSpread_);
    r.all.Merge(chunkSpread_);
    std::vector<double> counts;
    for (const Listener& l : listeners_) counts.push_back(static_cast<double>(l.count));
    std::sort(counts.begin(), counts.end());
    if (!counts.empty()) {
      r.medianPackets = counts[counts.size() / 2];
      r.minPackets = counts.front();
    }
    std::vector<double> signedApart;
    for (const Arrivals& a : arrivals_) {
      if (a.chunks.empty()) continue;
      for (auto t : a.talkers) {
        auto it = std::lower_bound(a.chunks.begin(), a.chunks.end(), t);
        auto best = it == a.chunks.end() ? std::prev(it) : it;
        if (it != a.chunks.begin() && std::chrono::abs(*std::prev(it) - t) < std::chrono::abs(*best - t))
          best = std::prev(it);
        const double ms = std::chrono::duration<double, std::milli>(t - *best).count();
        signedApart.push_back(ms);
        r.apart.Add(20.0 + std::abs(ms));
      }
    }
    if (!signedApart.empty()) {
      auto mid = signedApart.begin() + static_cast<std::ptrdiff_t>(signedApart.size() / 2);
      std::nth_element(signedApart.begin(), mid, signedApart.end());
      r.talkersLaterMedianMs = *mid;
    }
    return r;
  }

 private:
  struct Listener {
    std::uint64_t count = 0;
    std::chrono::nanoseconds last{0};
  };
  struct Arrivals {
    std::vector<std::chrono::nanoseconds> talkers, chunks;  // chunks in arrival order
  };
  const int participants_, talkers_;
  mutable std::mutex mu_;
  bool measuring_ = false;            // guarded by mu_
  std::vector<Listener> listeners_;  // guarded by mu_
  Spread talkerSpread_, chunkSpread_;  // guarded by mu_
  std::vector<Arrivals> arrivals_;   // guarded by mu_
};

// The machine's own scheduling noise on the server's cores: a thread that does nothing but
// wait for an absolute 20 ms grid, as a hub's loop does, measured while the server runs.
class BareTimerLoop {
 public:
  explicit BareTimerLoop(std::string cpus) : thread_([this, cpus = std::move(cpus)] { Run(cpus); }) {}
  ~BareTimerLoop() {
    stop_ = true;
    thread_.join();
  }
  void Measure(bool on) { measuring_.store(on, std::memory_order_relaxed); }
  // Only once the loop has stopped measuring for a tick.
  Spread Result() {
    std::lock_guard lock(mu_);
    return spread_;
  }

 private:
  void Run(const std::string& cpus) {
    if (!cpus.empty()) (void)PinThisThread(cpus);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    std::int64_t last = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      next.tv_nsec += 20'000'000;
      if (next.tv_nsec >= 1'000'000'000) next.tv_nsec -= 1'000'000'000, ++next.tv_sec;
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
      }
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const std::int64_t ns = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
      if (measuring_.load(std::memory_order_relaxed) && last != 0) {
        std::lock_guard lock(mu_);
        spread_.Add(static_cast<double>(ns - last) / 1e6);
      }
      last = ns;
    }
  }
  // Set by the owner; the loop looks at them once per 20 ms and is joined before they go.
  std::atomic<bool> stop_{false}, measuring_{false};
  std::mutex mu_;
  Spread spread_;  // guarded by mu_
  std::thread thread_;
};

// The processing-latency histogram summed over every event, from /metrics: each hub observes
// its smoothed tick duration once a second.
struct Latency {
  std::map<std::string, double> buckets;  // by upper bound, cumulative
  double sum = 0, count = 0;

  static Latency Scrape(httplib::Client& http) {
    Latency l;
    auto r = http.Get("/metrics");
    if (!r || r->status != 200) return l;
    std::istringstream in(r->body);
    std::string line;
    while (std::getline(in, line)) {
      const double v = std::atof(line.substr(line.rfind(' ') + 1).c_str());
      if (line.rfind("mixhall_processing_latency_us_bucket{", 0) == 0) {
        const auto le = line.find("le=\"");
        if (le != std::string::npos) l.buckets[line.substr(le + 4, line.find('"', le + 4) - le - 4)] += v;
      } else if (line.rfind("mixhall_processing_latency_us_sum{", 0) == 0) {
        l.sum += v;
      } else if (line.rfind("mixhall_processing_latency_us_count{", 0) == 0) {
        l.count += v;
      }
    }
    return l;
  }
  // Observations in (after - before) above the bound `le`.
  static double Above(const Latency& before, const Latency& after, const std::string& le) {
    auto get = [](const Latency& l, const std::string& k) {
      auto it = l.buckets.find(k);
      return it == l.buckets.end() ? 0.0 : it->second;
    };
    return (after.count - before.count) - (get(after, le) - get(before, le));
  }
};

int Run(const Options& o) {
  if (!o.benchCpus.empty() && !PinThisThread(o.benchCpus)) {
    std::fprintf(stderr, "cannot pin the bench to cpus %s\n", o.benchCpus.c_str());
    return 1;
  }
  tools::testkit::ScopedTempDir dir("mixhall-loadbench");
  Env env = mixhall::testkit::EnvFile(o.envFile);
  const Env overrides = {
      {"PATH", "/usr/bin:/bin"},
      {"GRPC_PORT", std::to_string(mixhall::testkit::FreeTCPPort())},
      {"HTTP_PORT", std::to_string(mixhall::testkit::FreeTCPPort())},
      {"PPROF_PORT", std::to_string(mixhall::testkit::FreeTCPPort())},
      {"MIN_INTERNAL_UDP_PORT", std::to_string(o.udpBase)},
      {"MAX_INTERNAL_UDP_PORT", std::to_string(o.udpBase + o.events + 100)},
      {"IS_USE_RNNOISE", "false"},  // the tick benchmark's codec work has no denoiser either
      {"MAX_PING_TIME", "600000"},
      {"LOG_ENCODING", "json"},
      {"LOG_LEVEL", "warn"},  // late-tick warnings stay, per-call info lines go
      {"AUDIO_RECORDS_DIR_PATH", (dir / "records").string()},
      {"SPEECH_RECORDS_DIR_PATH", (dir / "speech").string()},
  };
  for (const auto& [k, v] : overrides) env[k] = v;
  auto cfg = configs::NewConfig([&](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  });
  if (!cfg.ok()) {
    std::fprintf(stderr, "configuration: %s\n", cfg.error().Text().c_str());
    return 1;
  }

  std::printf("load %s: %d events x %d participants x %d talkers, Opus; %.0f s measured after %.0f s warm-up\n",
              o.name.empty() ? "custom" : o.name.c_str(), o.events, o.participants, o.talkers, o.seconds, o.warmup);
  std::printf("server cpus %s, bench cpus %s; load average %s\n", o.serverCpus.empty() ? "any" : o.serverCpus.c_str(),
              o.benchCpus.empty() ? "any" : o.benchCpus.c_str(), LoadAverage().c_str());
  std::fflush(stdout);

  // The floor, where the server will run.
  auto codecAlone = [&] {
    double ms = 0;
    std::thread w([&] {
      if (!o.serverCpus.empty()) (void)PinThisThread(o.serverCpus);
      ms = CodecWorkMs(*cfg, o);
    });
    w.join();
    return ms;
  };
  const double codecBefore = codecAlone();
  std::size_t serverCores = tools::UsableCores();
  if (cpu_set_t set; !o.serverCpus.empty() && ParseCpus(o.serverCpus, set)) serverCores = CPU_COUNT(&set);
  const double codecSticky = ParallelCodecWorkMs(*cfg, o, serverCores, true);
  const double codecMoving = ParallelCodecWorkMs(*cfg, o, serverCores, false);
  const double codecPaced = ParallelCodecWorkMs(*cfg, o, serverCores, true, true);

  std::vector<std::string> args;
  std::string binary = o.server;
  if (!o.serverCpus.empty()) {
    binary = "/usr/bin/taskset";
    args = {"-c", o.serverCpus, o.server};
  }
  args.insert(args.end(), {"-env", o.envFile});
  Process server(binary, args, env, dir.Path().string());
  mixhall::testkit::FakeController control("127.0.0.1:" + env["GRPC_PORT"]);
  // At warn level the server says nothing when it is up; its health check answers then.
  const bool up = server.Started() && tools::testkit::Eventually([&] {
    return server.Wait(std::chrono::milliseconds(0)) || control.Health().ok();
  }) && !server.Wait(std::chrono::milliseconds(0));
  if (!up) {
    std::fprintf(stderr, "the server did not start:\n%s\n", server.Stderr().c_str());
    return 1;
  }
  // taskset execs the server: same process id.
  const int pid = server.Pid();

  Cadence cadence(o.events, o.participants, o.talkers);
  mixhall::testkit::FakeSFU sfu([&](const rtp::Header& h, std::span<const std::uint8_t>,
                                    std::chrono::nanoseconds arrival) { cadence.Add(h.SSRC, arrival); });
  if (!sfu.Bound()) return 1;

  struct Talker {
    int port;
    mixhall::benchkit::Feed feed;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Talker> talkers;
  for (int e = 0; e < o.events; ++e) {
    const std::string event = "load-" + std::to_string(e);
    int port = 0;
    if (!Check("LaunchEvent", control.Launch(event, "hub-" + event)) ||
        !Check("ConnectSFUDirect", control.ConnectSFUDirect(event, "sfu", sfu.Address(), port)))
      return 1;
    for (int p = 0; p < o.participants; ++p) {
      const auto ssrc = static_cast<std::uint32_t>(e * o.participants + p + 1);
      const std::uint32_t track = p < o.talkers ? 1'000'000 + ssrc : 0;
      if (!Check("AttachSpeaker", control.Seat(event, "sfu", "u" + std::to_string(p), proto::OPUS, ssrc, track)))
        return 1;
      if (track) talkers.push_back({port, mixhall::benchkit::Feed(*cfg, track, p * 7 + e), {}});
    }
  }

  // The SFU's sending side: every talker's next packet every 20 ms, in batches.
  // Set once by this thread; the sender and the pinger look at it every 20 ms and 50 ms, and
  // are joined before anything they use goes away.
  std::atomic<bool> stopSending{false};
  // The sender's worst lateness, reset here when the window opens; a report, so a value of the
  // warm-up that slips past the reset only makes it larger.
  std::atomic<std::int64_t> senderLateUs{0};
  std::thread sender([&] {
    std::vector<mixhall::testkit::FakeSFU::Outgoing> batch(talkers.size());
    auto next = Clock::now();
    while (!stopSending.load(std::memory_order_relaxed)) {
      for (std::size_t i = 0; i < talkers.size(); ++i) {
        Talker& t = talkers[i];
        const rtp::Packet& p = t.feed.Next();
        t.bytes.resize(p.Header.MarshalSize() + p.Payload.size());
        (void)p.Header.MarshalTo(t.bytes);
        std::copy(p.Payload.span().begin(), p.Payload.span().end(), t.bytes.begin() + static_cast<std::ptrdiff_t>(p.Header.MarshalSize()));
        batch[i] = {t.port, t.bytes};
      }
      (void)sfu.SendBatch(batch);
      next += kTick;
      std::this_thread::sleep_until(next);
      const auto late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - next).count();
      if (late > senderLateUs.load(std::memory_order_relaxed)) senderLateUs.store(late, std::memory_order_relaxed);
    }
  });
  // Keep-alive pings, as a controller sends them.
  std::thread pinger([&] {
    auto next = Clock::now();
    while (!stopSending.load(std::memory_order_relaxed)) {
      for (int e = 0; e < o.events && !stopSending.load(std::memory_order_relaxed); ++e)
        (void)control.Ping("load-" + std::to_string(e));
      next += std::chrono::seconds(5);
      while (Clock::now() < next && !stopSending.load(std::memory_order_relaxed))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  BareTimerLoop bare(o.serverCpus);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
  httplib::Client http("127.0.0.1", std::stoi(env["HTTP_PORT"]));
  const auto threads0 = ReadThreads(pid);
  const std::size_t lateLines0 = Count(server.Stderr(), "ADDITIONALTICK!");
  senderLateUs = 0;
  const Latency latency0 = Latency::Scrape(http);
  cadence.Measure(true);
  bare.Measure(true);
  const auto start = Clock::now();
  std::thread profiler;
  if (!o.profile.empty()) {
    profiler = std::thread([&] {
      httplib::Client dbg("127.0.0.1", std::stoi(env["PPROF_PORT"]));
      dbg.set_read_timeout(std::chrono::seconds(static_cast<long>(o.seconds) + 30));
      const auto seconds = std::to_string(std::max(1L, static_cast<long>(o.seconds)));
      auto r = dbg.Get(("/debug/pprof/profile?seconds=" + seconds).c_str());
      if (r && r->status == 200) std::ofstream(o.profile, std::ios::binary) << r->body;
      else std::fprintf(stderr, "no profile: %s\n", r ? r->body.c_str() : "no answer");
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  if (profiler.joinable()) profiler.join();
  cadence.Measure(false);
  bare.Measure(false);
  const Latency latency1 = Latency::Scrape(http);
  const double window = std::chrono::duration<double>(Clock::now() - start).count();
  const auto threads1 = ReadThreads(pid);
  const std::size_t lateLines = Count(server.Stderr(), "ADDITIONALTICK!") - lateLines0;
  const std::string loadAfter = LoadAverage();

  stopSending = true;
  sender.join();
  pinger.join();
  server.Signal(SIGTERM);
  const auto status = server.Wait(std::chrono::seconds(60));
  const double codecAfter = codecAlone();

  const ThreadUses use = Delta(threads0, threads1);
  double serverCpu = 0;
  long long switches = 0;
  for (const auto& [name, u] : use) {
    serverCpu += u.cpuSeconds;
    switches += u.switches;
  }
  const Cadence::Report c = cadence.Summarise();
  const double ticksDue = window / 0.020;
  const double ticks = c.medianPackets;  // every listener gets one packet per tick
  const double cpuPerTickMs = ticks > 0 ? serverCpu * 1000 / ticks : 0;
  const double codecMs = (codecBefore + codecAfter) / 2;

  std::printf("ticks: %.0f done per listener (fewest %.0f) of %.0f due in %.1f s%s\n", ticks, c.minPackets, ticksDue,
              window, o.talkers == 0 ? " (in silence a listener gets one keepalive per 20 ticks)" : "");
  std::printf("server CPU per tick due %.2f ms, per hub and tick due %.1f us\n", serverCpu * 1000 / ticksDue,
              serverCpu * 1e6 / ticksDue / o.events);
  std::printf("server CPU per tick %.2f ms; codec work alone %.2f ms (before %.2f, after %.2f); ratio %.2f\n",
              cpuPerTickMs, codecMs, codecBefore, codecAfter, codecMs > 0 ? cpuPerTickMs / codecMs : 0);
  std::printf("codec work on %zu threads: %.2f ms with each hub on one thread, %.2f ms with hubs moving between "
              "threads; server over these: %.2f, %.2f\n",
              serverCores, codecSticky, codecMoving, codecSticky > 0 ? cpuPerTickMs / codecSticky : 0,
              codecMoving > 0 ? cpuPerTickMs / codecMoving : 0);
  std::printf("codec work on %zu threads paced at 20 ms (idle between ticks, as in the server): %.2f ms; server over "
              "it: %.2f\n",
              serverCores, codecPaced, codecPaced > 0 ? cpuPerTickMs / codecPaced : 0);
  std::printf("server CPU by thread kind (ms per tick, threads, context switches per tick):\n");
  for (const auto& [name, u] : use)
    if (u.cpuSeconds > 0 || u.switches > 0)
      std::printf("  %-16s %7.3f ms %5d %9.1f\n", name.c_str(), ticks > 0 ? u.cpuSeconds * 1000 / ticks : 0, u.threads,
                  ticks > 0 ? static_cast<double>(u.switches) / ticks : 0);
  const double observed = latency1.count - latency0.count;
  std::printf("late ticks: %zu ADDITIONALTICK lines; mixhall_processing_latency_us: %.0f observations, mean %.0f us, "
              "above 5 ms %.0f, above 10 ms %.0f, above 20 ms %.0f\n",
              lateLines, observed, observed > 0 ? (latency1.sum - latency0.sum) / observed : 0,
              Latency::Above(latency0, latency1, "5000"), Latency::Above(latency0, latency1, "10000"),
              Latency::Above(latency0, latency1, "20000"));
  const Spread bareSpread = bare.Result();
  const double bareP90 = bareSpread.Quantile(0.9), bareP99 = bareSpread.Quantile(0.99);
  std::printf("cadence, |gap - 20 ms| at the SFU (kernel receive times):\n");
  auto kind = [&](const char* name, const Spread& s) {
    if (s.Count() == 0) return;
    std::printf("  %-22s %s\n", name, s.Text().c_str());
    std::printf("  %-22s p90 %.2f x, p99 %.2f x the bare loop's; p99 goal max(0.5, 1.5 x bare) = %.2f ms\n", "",
                bareP90 > 0 ? s.Quantile(0.9) / bareP90 : 0, bareP99 > 0 ? s.Quantile(0.99) / bareP99 : 0,
                std::max(0.5, 1.5 * bareP99));
  };
  kind("microphone off", c.chunks);
  kind("talkers (own mix)", c.talkers);
  std::printf("  %-22s %s\n", "bare timer loop", bareSpread.Text().c_str());
  if (c.apart.Count() > 0)
    std::printf("  talkers' packets against the chunks of their tick: |apart| p50 %.2f p99 %.2f max %.2f ms, "
                "%.1f %% within 1 ms; median talker - chunk %.2f ms\n",
                c.apart.Quantile(0.5), c.apart.Quantile(0.99), c.apart.Quantile(1.0), 100 * c.apart.Within(1.0),
                c.talkersLaterMedianMs);
  std::printf("generator: sender at most %.1f ms late; %llu datagrams dropped by the SFU socket, %d malformed; "
              "load average after %s; server exit %d\n",
              senderLateUs.load() / 1000.0, static_cast<unsigned long long>(sfu.Overflows()), sfu.BadChunks(),
              loadAfter.c_str(), status.value_or(-1));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    Usage(argv[0]);
    return 2;
  }
  return Run(o);
}
