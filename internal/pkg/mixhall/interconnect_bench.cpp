// The tick while WebRTC links are being set up: a hub with speakers and listeners ticks every
// 20 ms (on this thread, timed tick by tick) while 10 peer links of its registry connect (ICE
// gathering, DTLS, SCTP). Reported beside the same hub ticking with nothing being set up.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/pkg/mixhall/hub_testkit.h"
#include "internal/pkg/mixhall/mixhall.h"
#include "pkg/udpconnectors/conn_manager.h"
#include "pkg/udpconnectors/pc_answerer.h"
#include "pkg/udpconnectors/pc_offerer.h"
#include "pkg/udpconnectors/webrtc_peer.h"

namespace mixhall {
namespace {

// Median, 99th percentile and maximum of per-tick durations in microseconds.
struct Spread {
  double median = 0, p99 = 0, max = 0;
};

Spread SpreadOf(std::vector<double> us) {
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  // Indices come from the sorted copy: with 250 samples the median is element 125 and p99 is
  // element 247. No samples gives all zeros.
  return {us[us.size() / 2], us[us.size() * 99 / 100], us.back()};
}

void BM_TickWhileLinksConnect(benchmark::State& state) {
  // Restricts ICE to loopback so that the links connect within the process.
  udpconnectors::UseLoopbackOnlyForICE();
  MixHall::Options options;
  options.startLoop = false;
  auto cfg = std::make_shared<const configs::Config>(testkit::TestConfig());
  auto made = MixHall::NewMixhall("event-bench", "hub-bench", {}, cfg, {}, options);
  if (!made.ok()) {
    state.SkipWithError(made.error().Text().c_str());
    return;
  }
  std::shared_ptr<MixHall> hub = std::move(*made);
  auto sfu = std::make_shared<testkit::CaptureLink>();
  (void)hub->Links().AddWithReplace("sfu", [&](const udpconnectors::LinkContext&) {
    return customErrors::Result<udpconnectors::UDPConnectorPtr>(sfu);
  });
  std::vector<std::pair<TrackPtr, std::unique_ptr<testkit::Speaker>>> speakers;
  // 55 users: the first 5 have mic on and a track with its own tone (300 to 700 Hz); the other 50
  // only listen.
  for (int i = 0; i < 55; ++i) {
    ::proto::AttachSpeakerReq req;
    req.set_speakerid("u" + std::to_string(i));
    req.set_sfuid("sfu");
    req.set_audiocodec(::proto::OPUS);
    req.set_mixedtrackssrc(static_cast<std::uint32_t>(1000 + i));
    req.set_micstate(i < 5);
    auto user = hub->AddUserWithReplace(req);
    // Listeners and users that failed to attach get no track.
    if (!user.ok() || i >= 5) continue;
    ::proto::AddTrackReq track;
    track.set_speakerid(req.speakerid());
    track.set_ssrctrack(static_cast<std::uint32_t>(i + 1));
    track.set_ismaintrack(true);
    auto t = (*user)->AddTrackWithReplace(track);
    if (t.ok())
      speakers.emplace_back(*t, std::make_unique<testkit::Speaker>(::proto::OPUS, i + 1, 300.0 + 100 * i));
  }
  // Ticks for `ticks` periods (or until done() once at least `ticks`), timing each.
  auto tickFor = [&](int ticks, const std::function<bool()>& done) {
    std::vector<double> us;
    auto at = std::chrono::steady_clock::now();
    // Runs at least `ticks` times, then keeps ticking while done returns false, capped near 3000
    // ticks.
    for (int n = 0; n < ticks || (done && !done()); ++n) {
      // Feeding happens before the start time is taken, so only ProcessAudioTick is timed.
      for (auto& [track, speaker] : speakers) (void)track->WriteRTP(speaker->Next());
      const auto start = std::chrono::steady_clock::now();
      hub->ProcessAudioTick();
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      // Sleeping until an absolute 20 ms schedule keeps a slow tick from shifting the ticks after
      // it.
      std::this_thread::sleep_until(at += std::chrono::milliseconds(20));
      if (n > 3000) break;  // 60 s at most
    }
    return us;
  };
  // Warm-up timings are discarded.
  tickFor(50, nullptr);  // warm up

  for (auto _ : state) {
    const Spread quiet = SpreadOf(tickFor(250, nullptr));
    // 10 peer links of this hub's registry connect to 10 answerers elsewhere in the process.
    udpconnectors::UDPConnManager peers(logger::Sugared(), 1500, 0, 0, nullptr);
    std::atomic<int> connected{0}, failed{0};
    std::vector<std::thread> connecting;
    for (int i = 0; i < 10; ++i) {
      connecting.emplace_back([&, i] {
        const std::string key = "peer-" + std::to_string(i);
        auto offer = hub->Links().AddUdpConnectorOffererPC(key, {});
        // Failures are counted too, so the busy loop's condition reaches 10 whether links connect
        // or not.
        if (!offer.ok()) return void(++failed);
        auto answer = peers.AddUdpConnectorAnswererPC(key, offer->offer, udpconnectors::kWriteModeTrack, {});
        if (!answer.ok()) return void(++failed);
        if (offer->link->SetAnswer(*grpcclient::Context::WithTimeout(std::chrono::seconds(20)), answer->answer))
          return void(++failed);
        ++connected;
      });
    }
    const auto setupStart = std::chrono::steady_clock::now();
    // At least 50 busy ticks, continuing until all 10 connections have succeeded or failed; setup
    // time is measured over that span.
    const Spread busy = SpreadOf(tickFor(50, [&] { return connected + failed == 10; }));
    const double setupMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - setupStart).count();
    // Threads are joined only after the measurement.
    for (auto& t : connecting) t.join();
    state.counters["quiet_median_us"] = quiet.median;
    state.counters["quiet_p99_us"] = quiet.p99;
    state.counters["quiet_max_us"] = quiet.max;
    state.counters["connecting_median_us"] = busy.median;
    state.counters["connecting_p99_us"] = busy.p99;
    state.counters["connecting_max_us"] = busy.max;
    state.counters["links_connected"] = connected.load();
    state.counters["setup_ms"] = setupMs;
    // Stops the peer links so that only the hub stop remains after the loop.
    for (int i = 0; i < 10; ++i)
      if (auto link = hub->Links().GetUDPConnector("peer-" + std::to_string(i)); link.ok()) (*link)->Stop();
  }
  hub->Stop();
}
// A single real-time iteration; each one runs several seconds of ticks.
BENCHMARK(BM_TickWhileLinksConnect)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace mixhall

BENCHMARK_MAIN();
