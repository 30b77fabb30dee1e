// Try the server by ear: launches an event on a running server, connects to it over the direct
// UDP link as an SFU would, attaches three speakers playing tones and one listener with the
// microphone off, and writes what each of them heard to a WAV file. Each speaker's file should
// hold the other two tones and not its own (mix-minus); the listener's all three. It prints the
// level of every tone it measured in each file and marks what is wrong. It also starts and stops
// a mix record; given the settings scripts/run.sh gave the server (--local-env), it says where
// the record was written and fetches the uploaded Ogg back from the object store. It exits 1
// when a mix or the record is wrong or missing.
#include <grpcpp/grpcpp.h>
#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/app.h"
#include "internal/app/envfile.h"
#include "internal/pkg/mixhall/fake_controller.h"
#include "internal/pkg/mixhall/fake_sfu.h"
#include "mixhall/mixhall.grpc.pb.h"
#include "pkg/s3/client.h"
#include "tools/tryit/hearing.h"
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
  std::string localEnv;  // the server's settings from scripts/run.sh, to follow the record
};

struct Member {
  std::string id;
  std::uint32_t listenSSRC;  // the SSRC of what the hub sends it
  std::uint32_t trackSSRC;   // 0: listens only, microphone off
  double freq;
};

void Usage(const char* prog) {
  std::fprintf(stderr,
               "Usage: %s [--target HOST:PORT] [--out DIR] [--seconds S] [--event ID] [--local-env FILE]\n"
               "  --target     the server's gRPC address (default 127.0.0.1:50051)\n"
               "  --out        folder for the WAV files and the record's copy (default ./mixhall-tryit)\n"
               "  --seconds    how long the speakers play (default 10)\n"
               "  --event      the event id (default tryit-<time>)\n"
               "  --local-env  the server's object-store and record settings (scripts/run.sh writes\n"
               "               mixhall-local/local-run.env): where the record goes, and its copy\n",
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
    } else if (a == "--local-env") {
      o.localEnv = v;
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
  if (!s.ok()) {
    std::printf("the record did not start: %s (gRPC status %d)\n", s.error_message().c_str(),
                static_cast<int>(s.error_code()));
    return false;
  }
  std::printf("mix record started\n");
  return true;
}

bool StopRecord(FakeController& control, const std::string& event) {
  proto::StopRecordAudioToFileRequest req;
  req.set_eventid(event);
  google::protobuf::Empty resp;
  const grpc::Status s = control.Stub().StopRecordAudioToFile(control.Context().get(), req, &resp);
  if (!s.ok()) {
    std::printf("the record did not stop cleanly: %s (gRPC status %d)\n", s.error_message().c_str(),
                static_cast<int>(s.error_code()));
    return false;
  }
  std::printf("mix record stopped\n");
  return true;
}

// Where the server keeps and uploads its records, from the settings scripts/run.sh gave it.
struct RecordPlaces {
  configs::Config config;  // only its object-store and record fields are filled
  std::string Key(const std::string& basePath) const {
    return basePath + (config.Record.EncryptionEnabled ? "/source.ogg.enc" : "/source.ogg");
  }
};

std::optional<RecordPlaces> ReadPlaces(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto entries = app::ParseEnv(text.str(), {});
  if (!entries.ok()) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), entries.error().Text().c_str());
    return std::nullopt;
  }
  RecordPlaces p;
  configs::Config& c = p.config;
  c.Record.DirPath = "records";
  for (const app::EnvEntry& e : *entries) {
    if (e.key == "S3_API_URL") c.S3.ApiUrl = e.value;
    if (e.key == "S3_ACCESS_KEY") c.S3.AccessKey = e.value;
    if (e.key == "S3_SECRET_KEY") c.S3.SecretKey = e.value;
    if (e.key == "S3_BUCKET_NAME") c.S3.BucketName = e.value;
    if (e.key == "S3_USE_SSL") c.S3.UseSSL = e.value == "true";
    if (e.key == "AUDIO_RECORDS_DIR_PATH") c.Record.DirPath = e.value;
    if (e.key == "RECORD_ENCRYPTION_ENABLED") c.Record.EncryptionEnabled = e.value == "true";
  }
  return p;
}

// The folder the server writes the running record to: the one folder under its event's.
std::string RecordFolder(const RecordPlaces& places, const std::string& event) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(places.config.Record.DirPath) /
                                                                   event, ec))
    if (entry.is_directory()) return entry.path().string();
  return {};
}

// The server removes the folder only after the upload and its records-service calls, so the
// object can be in the store a while before the folder goes.
bool FolderGoes(const std::string& folder) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec) && !ec) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Waits for the upload after the stop and saves the stored object as out/record.ogg.
bool FetchRecord(const RecordPlaces& places, const std::string& basePath, const std::string& out) {
  auto client = s3::Client::New(app::ObjectStoreOptionsOf(places.config));
  if (!client.ok()) return false;
  const std::string key = places.Key(basePath);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto got = (*client)->GetObject(places.config.S3.BucketName, key);
    if (got.ok() && !places.config.Record.EncryptionEnabled && got->compare(0, 4, "OggS") != 0) {
      std::printf("the object store holds %s, but it is not an Ogg file (%zu bytes)\n", key.c_str(), got->size());
      return false;
    }
    if (got.ok()) {
      const auto copy = (std::filesystem::path(out) / std::filesystem::path(key).filename()).string();
      std::ofstream(copy, std::ios::binary) << *got;
      std::printf("uploaded to the object store %s, bucket %s, key %s (%zu bytes); a copy is in %s\n",
                  places.config.S3.ApiUrl.c_str(), places.config.S3.BucketName.c_str(), key.c_str(), got->size(),
                  copy.c_str());
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      std::printf("the record did not reach the object store within 30 s: %s\n", got.error().Text().c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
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

  std::optional<RecordPlaces> places;
  if (!o.localEnv.empty() && !(places = ReadPlaces(o.localEnv))) return 1;
  const std::string recordPath = "tryit/" + o.event;
  const bool recording = StartRecord(control, o.event, recordPath);
  std::string folder;
  if (recording && places) {
    folder = RecordFolder(*places, o.event);
    std::printf("the server writes the record to %s/source.ogg\n", folder.c_str());
  }
  // What each member heard while the speakers played: packets [first, end) of its SSRC.
  std::vector<std::size_t> first, end;
  const int frames = static_cast<int>(o.seconds * 1000 / 20);
  {
    Pinger pinger(control, o.event);
    std::printf("playing for %.1f s...\n", o.seconds);
    std::fflush(stdout);
    for (const Member& m : members) first.push_back(heard.Count(m.listenSSRC));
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
    for (const Member& m : members) end.push_back(heard.Count(m.listenSSRC));
  }
  std::error_code ec;
  std::filesystem::create_directories(o.out, ec);
  bool recordOK = recording && StopRecord(control, o.event);
  if (recordOK) {
    if (places) {
      recordOK = FetchRecord(*places, recordPath, o.out);
      if (recordOK && !folder.empty()) {
        if (FolderGoes(folder))
          std::printf("the server removed its local copy %s after the upload\n", folder.c_str());
        else
          std::printf("the server still keeps its local copy %s after the upload\n", folder.c_str());
      }
    } else {
      std::printf("the server uploads it as %s/source.ogg (source.ogg.enc when records are encrypted) to its "
                  "object store, from its local folder AUDIO_RECORDS_DIR_PATH/%s/<start time>/\n",
                  recordPath.c_str(), o.event.c_str());
    }
  }
  std::vector<double> tones;
  for (const Member& m : members)
    if (m.trackSSRC != 0) tones.push_back(m.freq);
  int wrongMixes = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    const auto path = (std::filesystem::path(o.out) / (m.id + ".wav")).string();
    const std::vector<Received> packets = heard.Since(m.listenSSRC, 0);
    const tryit::Wav wav = Decode(packets);
    if (!tryit::WriteWav(path, wav)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      ++wrongMixes;
      continue;
    }
    const std::size_t from = std::min(first[i], packets.size()), to = std::min(std::max(end[i], from), packets.size());
    const std::vector<Received> played(packets.begin() + static_cast<std::ptrdiff_t>(from),
                                       packets.begin() + static_cast<std::ptrdiff_t>(to));
    tryit::Expectation expected;
    for (double f : tones)
      if (f != m.freq) expected.hears.push_back(f);
    if (m.trackSSRC != 0) expected.own = m.freq;
    const tryit::Hearing h = tryit::Judge(Decode(played), played.size(), static_cast<std::size_t>(frames), tones, expected);
    if (!h.ok) ++wrongMixes;
    std::printf("%s: %zu packets, %.1f s; %s\n", path.c_str(), packets.size(),
                static_cast<double>(wav.samples.size()) / kRate, h.text.c_str());
  }
  if (sfu.BadChunks() > 0) std::printf("%d malformed datagrams from the hub\n", sfu.BadChunks());
  if (wrongMixes == 0 && recordOK) {
    std::printf("every mix and the record are as they should be\n");
    return 0;
  }
  std::printf("FAILED: %d of %zu mixes wrong or missing%s\n", wrongMixes, members.size(),
              recordOK ? "" : "; the record wrong or missing");
  return 1;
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
