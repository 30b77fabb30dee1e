#include "internal/pkg/mixhall/fake_sfu.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "pkg/udpconnectors/mixed_msg.h"

namespace mixhall::testkit {

namespace {

constexpr std::size_t kBatch = 32;               // datagrams per receive call
constexpr std::size_t kDatagramRoom = 65536;     // the largest a datagram can be
constexpr int kReceiveBuffer = 8 << 20;          // bursts of a few hundred hubs' chunks
constexpr std::chrono::milliseconds kStopCheck{20};

sockaddr_in Loopback(int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  return to;
}

// Uses the realtime clock, the same clock behind the kernel's SCM_TIMESTAMPNS stamps, so fallback
// times and kernel times compare.
std::chrono::nanoseconds NowSystem() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

const neteq::testkit::CodecCase& CaseFor(::proto::CodecsEnum codec) {
  switch (codec) {
    case ::proto::OPUS: return neteq::testkit::CaseOf(neteq::CodecType::Opus);
    case ::proto::G722: return neteq::testkit::CaseOf(neteq::CodecType::G722);
    case ::proto::G711_PCMU: return neteq::testkit::CaseOf(neteq::CodecType::PCMU);
    case ::proto::G711_PCMA: return neteq::testkit::CaseOf(neteq::CodecType::PCMA);
    // Any other codec value throws std::invalid_argument, so no Speaker can be built for it.
    default: throw std::invalid_argument("no codec case");
  }
}

Speaker::Speaker(::proto::CodecsEnum codec, std::uint32_t ssrc, double freqHz, double amplitude)
    : case_(CaseFor(codec)), encoder_(neteq::testkit::MakeToneEncoder(case_, freqHz, amplitude)), ssrc_(ssrc) {}

rtp::Packet Speaker::Next() {
  rtp::Packet p;
  p.Header.PayloadType = case_.payloadType;
  // Sequence numbers start at 100 and wrap at 65536; the timestamp advances by the codec case's
  // step after each packet.
  p.Header.SequenceNumber = seq_++;
  p.Header.Timestamp = ts_;
  p.Header.SSRC = ssrc_;
  ts_ += case_.tsStep;
  p.Payload = rtp::SharedBytes::Copy(encoder_->Next());
  return p;
}

FakeSFU::FakeSFU(OnPacket onPacket, const char* ip) : onPacket_(std::move(onPacket)), ip_(ip) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The zeroed address has port 0, so bind lets the kernel pick a free port, which getsockname
  // then reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  if (fd < 0 || ::inet_pton(AF_INET, ip, &a.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return;  // not Bound(): 127.0.0.2 and the like may be missing here
  }
  // SO_RCVBUFFORCE needs CAP_NET_ADMIN. A failure of any of these options leaves the socket
  // usable: without timestamps Read falls back to NowSystem, and without overflow reports
  // Overflows stays 0.
  const int on = 1, size = kReceiveBuffer;
  // Forced past rmem_max where allowed, else as large as the limit lets it be.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  // fd_ and port_ are set before the reader starts, since Read polls fd_; a failed constructor
  // leaves fd_ at -1 and starts no thread.
  fd_ = fd;
  port_ = ntohs(a.sin_port);
  reader_ = std::thread([this] { Read(); });
}

FakeSFU::~FakeSFU() {
  stop_ = true;
  // Joining before close keeps the reader from polling a closed descriptor; joinable covers the
  // unbound case, where no thread was started.
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool FakeSFU::Send(int port, std::span<const std::uint8_t> bytes) const {
  const sockaddr_in to = Loopback(port);
  const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // A short or failed send gives false, including on an unbound socket whose fd_ is -1.
  return n == static_cast<ssize_t>(bytes.size());
}

std::size_t FakeSFU::SendBatch(std::span<const Outgoing> datagrams) const {
  std::size_t sent = 0;
  std::array<sockaddr_in, kBatch> to{};
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  // Datagrams go out in groups of kBatch that reuse the same arrays: 70 datagrams make groups of
  // 32, 32 and 6.
  for (std::size_t off = 0; off < datagrams.size(); off += kBatch) {
    const std::size_t n = std::min(kBatch, datagrams.size() - off);
    for (std::size_t i = 0; i < n; ++i) {
      const Outgoing& d = datagrams[off + i];
      to[i] = Loopback(d.port);
      iov[i] = {const_cast<std::uint8_t*>(d.bytes.data()), d.bytes.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &to[i];
      msgs[i].msg_hdr.msg_namelen = sizeof to[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t done = 0;
    while (done < n) {
      // sendmmsg may send fewer messages than asked; the loop resumes at the first unsent one.
      const int r = ::sendmmsg(fd_, msgs.data() + done, static_cast<unsigned>(n - done), 0);
      if (r < 0 && errno == EINTR) continue;
      // On an error other than EINTR, or on zero sent, the first pending message is skipped so the
      // loop always ends.
      if (r <= 0) {
        ++done;  // this one failed; go on with the rest
        continue;
      }
      for (int i = 0; i < r; ++i)
        if (msgs[done + static_cast<std::size_t>(i)].msg_len == iov[done + static_cast<std::size_t>(i)].iov_len) ++sent;
      done += static_cast<std::size_t>(r);
    }
  }
  return sent;
}

void FakeSFU::Read() {
  // Gives 32 slots of 64 KiB, so any datagram fits whole in its own slot.
  std::vector<std::uint8_t> room(kBatch * kDatagramRoom);
  // Each message gets room for one nanosecond timestamp and one 32-bit drop count.
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(std::uint32_t));
  std::vector<std::uint8_t> control(kBatch * kControl);
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms poll timeout bounds how long the destructor waits for the reader to see stop_.
    if (::poll(&p, 1, static_cast<int>(kStopCheck.count())) != 1) continue;
    // recvmmsg writes msg_len and shrinks msg_controllen, so every header is rebuilt before each
    // call.
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = {room.data() + i * kDatagramRoom, kDatagramRoom};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control.data() + i * kControl;
      msgs[i].msg_hdr.msg_controllen = kControl;
    }
    // MSG_DONTWAIT returns with whatever is queued instead of blocking until a full batch arrives.
    const int n = ::recvmmsg(fd_, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) {
      msghdr& h = msgs[static_cast<std::size_t>(i)].msg_hdr;
      std::chrono::nanoseconds arrival{0};
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          arrival = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        } else if (c->cmsg_type == SO_RXQ_OVFL) {
          std::uint32_t dropped = 0;
          std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
          // The value is the kernel's running total of drops on this socket, so it is stored, not
          // added.
          overflows_.store(dropped, std::memory_order_relaxed);  // the kernel's running total
        }
      }
      if (arrival.count() == 0) arrival = NowSystem();
      // Every datagram is counted, empty ones too, but only non-empty ones are split.
      datagrams_.fetch_add(1, std::memory_order_relaxed);
      const std::size_t len = msgs[static_cast<std::size_t>(i)].msg_len;
      if (len > 0)
        Split(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(iov[static_cast<std::size_t>(i)].iov_base), len),
              arrival);
    }
  }
}

void FakeSFU::Split(std::span<const std::uint8_t> chunk, std::chrono::nanoseconds arrival) {
  // ParseChunkHeaders fills headers_ and gives the offset where the shared payload starts; on a
  // parse error a bad chunk is counted and no callback runs.
  auto pos = udpconnectors::ParseChunkHeaders(chunk, headers_);
  if (!pos.ok()) {
    ++badChunks_;
    return;
  }
  const auto payload = chunk.subspan(*pos);
  // Every header gets the same payload span, which points into the reader's buffer and is valid
  // only during the callback.
  if (onPacket_)
    for (const rtp::Header& h : headers_) onPacket_(h, payload, arrival);
}

FakeSFU::OnPacket PacketStore::Sink() {
  return [this](const rtp::Header& h, std::span<const std::uint8_t> payload, std::chrono::nanoseconds) {
    std::lock_guard lock(mu_);
    // The payload is copied because its span dies with the callback; packets are kept in arrival
    // order per SSRC.
    received_[h.SSRC].push_back({h, std::vector<std::uint8_t>(payload.begin(), payload.end()), true});
  };
}

std::vector<Received> PacketStore::Since(std::uint32_t ssrc, std::size_t from) const {
  std::lock_guard lock(mu_);
  auto it = received_.find(ssrc);
  if (it == received_.end()) return {};
  const auto& all = it->second;
  // A from past the end is clamped, giving an empty list; copies are returned, so callers hold no
  // lock afterwards.
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

std::size_t PacketStore::Count(std::uint32_t ssrc) const {
  std::lock_guard lock(mu_);
  auto it = received_.find(ssrc);
  // An SSRC never seen counts 0.
  return it == received_.end() ? 0 : it->second.size();
}

}  // namespace mixhall::testkit
