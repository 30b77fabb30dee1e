/*
 * Reproduces the codec cost of one mixing tick without the hub around it. A fixed speech-like
 * signal is Opus-encoded once into a shared packet list, and each Feed replays that list as one
 * speaker's RTP stream. CodecWork pushes every feed through its own jitter buffer and optional
 * denoiser, sums the frames, and runs the all-mix encode and the per-speaker own encodes. Packets
 * is built on its first call, so every later Feed shares those bytes whatever config it is given.
 * Each Tick advances the manual clock by 20 ms itself, and Encoded sums the bytes all encoders
 * have produced.
 */
#include "internal/pkg/mixhall/codec_work.h"

#include <algorithm>
#include <cmath>

#include "internal/pkg/mixhall/codecs.h"
#include "internal/pkg/mixhall/mixhall.h"

namespace mixhall::benchkit {

std::vector<Frame> SpeechLikeFrames() {
  std::vector<Frame> frames(kPacketCount);
  std::uint32_t noise = 12345;
  for (int f = 0; f < kPacketCount; ++f)
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
      // t is the absolute sample time at 48 kHz, so the tones run on unbroken across frame
      // boundaries.
      const double t = static_cast<double>(f * kFrameSamples + i) / 48000.0;
      // Unsigned arithmetic wraps mod 2^32, so this fixed-seed congruential step yields the same
      // frames on every run.
      noise = noise * 1664525u + 1013904223u;
      // The top 24 bits scaled by 2^-24 lie in [0, 1); centred and scaled, the noise stays within
      // ±0.01, so a sample peaks near 0.3 + 0.15 + 0.01 = 0.46.
      const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.02;
      frames[static_cast<std::size_t>(f)][i] =
          static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) + 0.15 * std::sin(2 * M_PI * 1330 * t) + n);
    }
  return frames;
}

const std::vector<rtp::SharedBytes>& Packets(const configs::Config& cfg) {
  // The lambda runs only on the first call; the cfg of any later call is ignored.
  static const std::vector<rtp::SharedBytes> packets = [&cfg] {
    auto enc = NewCodecEncoder(::proto::OPUS, cfg).value();
    std::vector<rtp::SharedBytes> out;
    std::vector<std::uint8_t> buf(1500);
    for (const Frame& frame : SpeechLikeFrames()) {
      const std::size_t len = enc->EncodeFloat32(frame, buf).value();
      out.push_back(rtp::SharedBytes::Copy(std::span<const std::uint8_t>(buf.data(), len)));
    }
    return out;
  }();
  return packets;
}

Feed::Feed(const configs::Config& cfg, std::uint32_t ssrc, int offset) : packets_(Packets(cfg)), offset_(offset) {
  packet_.Header.PayloadType = 111;
  packet_.Header.SSRC = ssrc;
}

const rtp::Packet& Feed::Next() {
  // The sequence number keeps the low 16 bits of the frame count and wraps after 65536 packets;
  // the timestamp steps 960 per packet, which is 20 ms at a 48 kHz RTP clock.
  packet_.Header.SequenceNumber = static_cast<std::uint16_t>(frame_);
  packet_.Header.Timestamp = static_cast<std::uint32_t>(frame_ * 960);
  // The offset shifts where in the 150-packet loop this feed starts: with offset 14, frame 0 sends
  // packet 14 and frame 140 sends packet (140 + 14) % 150 = 4.
  packet_.Payload = packets_[static_cast<std::size_t>((frame_ + static_cast<std::uint64_t>(offset_)) % kPacketCount)];
  ++frame_;
  return packet_;
}

CodecWork::CodecWork(const configs::Config& cfg, int speakers, bool allMix) {
  const neteq::NetEqConfig nc = JitterBufferConfig(::proto::OPUS, cfg);
  for (int i = 0; i < speakers; ++i) {
    // Speakers get SSRCs 100000, 100001, ... and offsets 0, 7, 14, ..., so neighbouring speakers
    // never send the same packet in one tick.
    Speaker s{neteq::InitNetEQ(nc, &clock_).value(), nullptr, Feed(cfg, 100000 + i, i * 7), {}};
    if (cfg.IsUseRnnoise) s.denoiser = rnnoise::NewRnnoise().value();
    speakers_.push_back(std::move(s));
  }
  if (allMix) allMixEncoder_ = NewCodecEncoder(::proto::OPUS, cfg).value();
  // A lone speaker has nobody else to hear, so no own encoder is made; ownEncoded_ is sized to
  // match and stays empty then.
  if (speakers > 1)
    for (int i = 0; i < speakers; ++i) ownEncoders_.push_back(NewCodecEncoder(::proto::OPUS, cfg).value());
  ownEncoded_.resize(ownEncoders_.size());
  buf_.resize(EncodeBufferSize(cfg.TargetOutputBitrate));
}

void CodecWork::Tick() {
  clock_.AdvanceMs(20);
  allMix_.fill(0);
  for (Speaker& s : speakers_) {
    const rtp::Packet& p = s.feed.Next();
    (void)s.jitter->InsertPacket(ToJitterHeader(p.Header), p.Payload.span());
    auto a = s.jitter->GetAudio20ms(pulled_);
    // A failed pull leaves n at 0, and a short pull fills only the first samples; the rest of
    // s.frame keeps what it held before.
    const std::size_t n = a.ok() ? std::min(a->samples, kFrameSamples) : 0;
    for (std::size_t i = 0; i < n; ++i) s.frame[i] = static_cast<float>(pulled_[i]) / 32767.0f;
    if (s.denoiser) {
      std::span<float> f(s.frame);
      (void)s.denoiser->ProcessFrame(f.first(480), f.first(480));
      (void)s.denoiser->ProcessFrame(f.last(480), f.last(480));
    }
    for (std::size_t i = 0; i < kFrameSamples; ++i) allMix_[i] += s.frame[i];
  }
  if (allMixEncoder_) {
    auto n = allMixEncoder_->EncodeFloat32(allMix_, buf_);
    if (n.ok()) encoded_ += *n;
  }
  auto own = [this](std::size_t k) {
    Frame mix;
    // A speaker's own mix is the all-mix minus that speaker's frame, so nobody hears themselves.
    for (std::size_t i = 0; i < kFrameSamples; ++i) mix[i] = allMix_[i] - speakers_[k].frame[i];
    // Each call has its own output buffer, so parallel encodes never share room; its usable size
    // is capped by buf_.
    std::array<std::uint8_t, 1500> buf;
    auto n = ownEncoders_[k]->EncodeFloat32(mix, std::span(buf).first(std::min(buf.size(), buf_.size())));
    if (n.ok()) ownEncoded_[k] += *n;
  };
  // Under a pool, tasks only read allMix_ and the frames, which nothing writes at this point, and
  // each task writes only its own ownEncoded_ slot.
  if (pool_)
    pool_->ParallelFor(ownEncoders_.size(), own, 1);
  else
    for (std::size_t k = 0; k < ownEncoders_.size(); ++k) own(k);
}

std::uint64_t CodecWork::Encoded() const {
  std::uint64_t n = encoded_;
  for (std::uint64_t k : ownEncoded_) n += k;
  return n;
}

}  // namespace mixhall::benchkit
