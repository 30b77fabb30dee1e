// Try the server by ear: launches an event on a running server, connects to it over the direct
// UDP link as an SFU would, attaches three speakers playing tones and one listener with the
// microphone off, and writes what each of them heard to a WAV file. Each speaker's file holds
// the other two tones and not its own (mix-minus); the listener's holds all three. It also
// starts and stops a mix record where the server offers recording.
#include <grpcpp/grpcpp.h>
#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/mixhall/fake_controller.h"
#include "internal/pkg/mixhall/fake_sfu.h"
#include "mixhall/mixhall.grpc.pb.h"
#include "tools/tryit/wav.h"

namespace {

using mixhall::testkit::Check;
using mixhall::testkit::FakeController;
using mixhall::testkit::FakeSFU;
using mixhall::testkit::PacketStore;
using mixhall::testkit::Received;

constexpr int kRate = 48000;
constexpr int kFrame = 960;  // 20 ms
constexpr double kAmplitude = 0.25;  // three of them stay under the mix's limiter

struct Options {
  std::string target = "127.0.0.1:50051";
  std::string out = "mixhall-tryit";
  double seconds = 10;
  std::string event;
};

struct Member {
  std::string id;
  std::uint32_t listenSSRC;  // the SSRC of what the hub sends it
  std::uint32_t trackSSRC;   // 0: listens only, microphone off
  double freq;
};

void Usage(const char* prog) {
  std::fprintf(stderr,
               "Usage: %s [--target HOST:PORT] [--out DIR] [--seconds S] [--event ID]\n"
               "  --target   the server's gRPC address (default 127.0.0.1:50051)\n"
               "  --out      folder for the WAV files (default ./mixhall-tryit)\n"
               "  --seconds  how long the speakers play (default 10)\n"
               "  --event    the event id (default tryit-<time>)\n",
               prog);
}

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") return false;
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (a == "--target") {
      o.target = v;
    } else if (a == "--out") {
      o.out = v;
    } else if (a == "--seconds") {
      char* end = nullptr;
      o.seconds = std::strtod(v.c_str(), &end);
      if (*end != '\0' || !(o.seconds > 0 && o.seconds <= 600)) return false;
    } else if (a == "--event") {
      o.event = v;
    } else {
      return false;
    }
  }
  if (o.event.empty()) o.event = "tryit-" + std::to_string(std::time(nullptr));
  return true;
}

// Places each 20 ms packet at its RTP time (48 kHz for Opus), so the file keeps the stream's
// timing; time the hub sent nothing for (keepalives only) stays silent.
tryit::Wav Decode(std::vector<Received> packets) {
  tryit::Wav wav;
  if (packets.empty()) return wav;
  // Ordered by distance from the first arrival, so a timestamp wrap keeps the order.
  const std::uint32_t origin = packets.front().header.Timestamp;
  std::stable_sort(packets.begin(), packets.end(), [origin](const Received& a, const Received& b) {
    return static_cast<std::int32_t>(a.header.Timestamp - origin) < static_cast<std::int32_t>(b.header.Timestamp - origin);
  });
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(kRate, 1, &err);
  if (err != OPUS_OK) return wav;
  const std::uint32_t first = packets.front().header.Timestamp;
  std::vector<opus_int16> pcm(5760);  // 120 ms, the longest Opus frame
  std::int64_t last = -1;
  for (const Received& p : packets) {
    const std::int64_t at = static_cast<std::uint32_t>(p.header.Timestamp - first);
    if (at == last || at > std::int64_t{kRate} * 3600) continue;  // a repeat, or nonsense
    last = at;
    const int n = opus_decode(dec, p.payload.data(), static_cast<opus_int32>(p.payload.size()), pcm.data(),
                              static_cast<int>(pcm.size()), 0);
    if (n <= 0) continue;
    const auto end = static_cast<std::size_t>(at) + static_cast<std::size_t>(n);
    if (wav.samples.size() < end) wav.samples.resize(end, 0);
    std::copy(pcm.begin(), pcm.begin() + n, wav.samples.begin() + at);
  }
  opus_decoder_destroy(dec);
  return wav;
}

// Keep-alive pings of the event while the speakers play, as a controller sends them.
class Pinger {
 public:
  Pinger(FakeController& control, std::string event)
      : thread_([this, &control, event = std::move(event)] {
          std::unique_lock lock(mu_);
          while (!cv_.wait_for(lock, std::chrono::seconds(2), [&] { return stop_; })) {
            lock.unlock();
            (void)control.Ping(event);
            lock.lock();
          }
        }) {}
  ~Pinger() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

// Starts a mix record; false (and says why) when the server does not record.
bool StartRecord(FakeController& control, const std::string& event, const std::string& basePath) {
  proto::StartRecordAudioToFileRequest req;
  req.set_eventid(event);
  req.set_s3basepath(basePath);
  google::protobuf::Empty resp;
  const grpc::Status s = control.Stub().StartRecordAudioToFile(control.Context().get(), req, &resp);
  if (s.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
    std::printf("recording is not available on this server (%s); going on without a record\n",
                s.error_message().c_str());
    return false;
  }
  if (!s.ok()) {
    std::printf("the record did not start: %s (gRPC status %d); going on without it\n", s.error_message().c_str(),
                static_cast<int>(s.error_code()));
    return false;
  }
  std::printf("mix record started\n");
  return true;
}

void StopRecord(FakeController& control, const std::string& event, const std::string& basePath) {
  proto::StopRecordAudioToFileRequest req;
  req.set_eventid(event);
  google::protobuf::Empty resp;
  const grpc::Status s = control.Stub().StopRecordAudioToFile(control.Context().get(), req, &resp);
  if (!s.ok()) {
    std::printf("the record did not stop cleanly: %s (gRPC status %d)\n", s.error_message().c_str(),
                static_cast<int>(s.error_code()));
    return;
  }
  std::printf(
      "mix record stopped: the server uploads it as %s/source.ogg (source.ogg.enc when records are encrypted) to its "
      "object store, from its local folder AUDIO_RECORDS_DIR_PATH/%s/<start time>/\n",
      basePath.c_str(), event.c_str());
}

int Run(const Options& o) {
  FakeController control(o.target);
  PacketStore heard;
  FakeSFU sfu(heard.Sink());
  if (!sfu.Bound()) {
    std::fprintf(stderr, "cannot open a UDP socket on 127.0.0.1\n");
    return 1;
  }

  if (!Check("LaunchEvent", control.Launch(o.event, "tryit-hub"))) return 1;
  std::printf("event %s launched on %s\n", o.event.c_str(), o.target.c_str());
  // From here on the event is ours to end, whatever happens.
  struct Terminate {
    FakeController& control;
    const std::string& event;
    ~Terminate() {
      if (control.Terminate(event).ok()) std::printf("event %s terminated\n", event.c_str());
    }
  } terminate{control, o.event};

  int hubPort = 0;
  if (!Check("ConnectSFUDirect", control.ConnectSFUDirect(o.event, "tryit-sfu", sfu.Address(), hubPort))) return 1;
  std::printf("direct UDP link: this SFU %s <-> hub port %d\n", sfu.Address().c_str(), hubPort);

  const std::vector<Member> members = {
      {"speaker-1", 11, 101, 330}, {"speaker-2", 12, 102, 550}, {"speaker-3", 13, 103, 880}, {"listener", 14, 0, 0}};
  std::vector<mixhall::testkit::Speaker> voices;
  for (const Member& m : members) {
    // Without noise suppression: a denoiser takes steady tones for noise.
    if (!Check("AttachSpeaker", control.Seat(o.event, "tryit-sfu", m.id, proto::OPUS, m.listenSSRC, m.trackSSRC)))
      return 1;
    if (m.trackSSRC != 0) voices.emplace_back(proto::OPUS, m.trackSSRC, m.freq, kAmplitude);
  }
  std::printf("attached speaker-1 (330 Hz), speaker-2 (550 Hz), speaker-3 (880 Hz) and a listener with the "
              "microphone off\n");

  const std::string recordPath = "tryit/" + o.event;
  const bool recording = StartRecord(control, o.event, recordPath);
  {
    Pinger pinger(control, o.event);
    std::printf("playing for %.1f s...\n", o.seconds);
    std::fflush(stdout);
    const int frames = static_cast<int>(o.seconds * 1000 / 20);
    auto next = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; ++f) {
      for (auto& v : voices) {
        auto bytes = v.Next().Marshal();
        if (bytes.ok()) (void)sfu.Send(hubPort, *bytes);
      }
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
    // The last frames are still in the hub's jitter buffers and on their way back.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (recording) StopRecord(control, o.event, recordPath);

  std::error_code ec;
  std::filesystem::create_directories(o.out, ec);
  bool ok = true;
  for (const Member& m : members) {
    const auto path = (std::filesystem::path(o.out) / (m.id + ".wav")).string();
    const std::vector<Received> packets = heard.Since(m.listenSSRC, 0);
    const tryit::Wav wav = Decode(packets);
    if (!tryit::WriteWav(path, wav)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      ok = false;
      continue;
    }
    std::string hears;
    for (const Member& other : members)
      if (other.trackSSRC != 0 && other.id != m.id)
        hears += (hears.empty() ? "" : " and ") + std::to_string(static_cast<int>(other.freq)) + " Hz";
    if (m.trackSSRC != 0) hears += ", not its own " + std::to_string(static_cast<int>(m.freq)) + " Hz";
    std::printf("%s: %zu packets, %.1f s; hears %s\n", path.c_str(), packets.size(),
                static_cast<double>(wav.samples.size()) / kRate, hears.c_str());
  }
  if (sfu.BadChunks() > 0) std::printf("%d malformed datagrams from the hub\n", sfu.BadChunks());
  return ok ? 0 : 1;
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
