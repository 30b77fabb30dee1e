#!/usr/bin/python3
"""An independent WebRTC peer for the link tests, on aiortc.

Roles:
  sfu        offers like an SFU: speakers' Opus RTP on "rtpdchFromOfferer" (or, with
             --track, a tone on an audio track), reads the hub's chunks on "rtpdchFromAnswerer".
  hub-offer  offers like a peer hub: its mix (a tone) on an audio track, "vadDCH" questions.
  hub-answer answers a peer hub's offer the same way.

Talks JSON lines: prints {"offer": ...} or reads {"offer": ...} and prints {"answer": ...}
(session descriptions as base64 of gzip of JSON), then takes commands on stdin:
  {"cmd": "report"}                       -> {"report": {...}} heard tones per SSRC, vad answers
  {"cmd": "send", "label": L, "hex": H}   -> sends raw bytes on an own channel ("count": that
                                             many times at once); "sent" is false when it was
                                             not open yet
  {"cmd": "ask"}                          -> sends one vad_request on the own "vadDCH";
                                             "sent" is false when it was dropped (not open yet)
  {"cmd": "open"}                         -> {"open": [...]} the labels of the own channels that
                                             are open (a message on one that is not is dropped)
  {"cmd": "close", "label": L}            -> closes an own channel
  {"cmd": "rtp"}                          -> {"rtp": [...]} with --log-rtp: every RTP packet that
                                             arrived on a track, before decoding: seq, ts, marker,
                                             pt, payload (hex); the log is emptied
  {"cmd": "rewrite-rtp", "pt": P, "hex": H, "count": N}
                                          -> the next N packets of the own audio track leave with
                                             payload type P and payload H (--telephone-event
                                             offers or accepts telephone-event/8000 as 101)
  {"cmd": "quit"}
Only loopback is used: aioice is limited to 127.0.0.1 and there are no ICE servers.
"""
import argparse
import asyncio
import base64
import fractions
import gzip
import json
import math
import struct
import sys

import aioice.ice
from av import AudioFrame

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc import codecs as aiortc_codecs  # noqa: E402
from aiortc.codecs._opus import ffi, lib  # noqa: E402
from aiortc.mediastreams import AudioStreamTrack  # noqa: E402
from aiortc.rtcrtpparameters import RTCRtpCodecParameters  # noqa: E402
from aiortc.rtcrtpreceiver import RTCRtpReceiver  # noqa: E402

RTP_LOG = []


def log_rtp():
    """Records every RTP packet a receiver gets, as it arrived (before any jitter buffer)."""
    handle = RTCRtpReceiver._handle_rtp_packet

    async def logged(self, packet, arrival_time_ms):
        RTP_LOG.append({"seq": packet.sequence_number, "ts": packet.timestamp, "marker": packet.marker,
                        "pt": packet.payload_type, "payload": packet.payload.hex()})
        await handle(self, packet, arrival_time_ms)

    RTCRtpReceiver._handle_rtp_packet = logged

RATE = 48000
FRAME = 960


def encode_sd(desc):
    data = json.dumps({"type": desc.type, "sdp": desc.sdp}).encode()
    return base64.b64encode(gzip.compress(data)).decode()


def decode_sd(text):
    obj = json.loads(gzip.decompress(base64.b64decode(text)))
    return RTCSessionDescription(sdp=obj["sdp"], type=obj["type"])


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def tone(freq, n0, amp=8000):
    return [int(amp * math.sin(2 * math.pi * freq * (n0 + i) / RATE)) for i in range(FRAME)]


class OpusMono:
    def __init__(self):
        err = ffi.new("int *")
        self.enc = lib.opus_encoder_create(RATE, 1, lib.OPUS_APPLICATION_VOIP, err)
        self.dec = lib.opus_decoder_create(RATE, 1, err)
        self.out = ffi.new("unsigned char[]", 4000)
        self.pcm = ffi.new("int16_t[]", 5760)

    def encode(self, samples):
        buf = ffi.new("int16_t[]", samples)
        n = lib.opus_encode(self.enc, buf, FRAME, self.out, 4000)
        return bytes(ffi.buffer(self.out, n))

    def decode(self, payload):
        n = lib.opus_decode(self.dec, payload, len(payload), self.pcm, 5760, 0)
        if n <= 0:
            return []
        return list(self.pcm[0:n])


class Heard:
    """Decoded audio per stream; reports the share of energy at each probe frequency."""

    def __init__(self, probes):
        self.probes = probes
        self.streams = {}

    def add(self, key, samples):
        s = self.streams.setdefault(key, {"samples": [], "packets": 0})
        s["packets"] += 1
        s["samples"].extend(samples)
        if len(s["samples"]) > RATE * 2:  # keep the last two seconds
            del s["samples"][: len(s["samples"]) - RATE * 2]

    def report(self):
        out = {}
        for key, s in self.streams.items():
            x = s["samples"][-RATE:]
            total = sum(v * v for v in x) or 1.0
            shares = {}
            for f in self.probes:
                w = 2 * math.cos(2 * math.pi * f / RATE)
                s1 = s2 = 0.0
                for v in x:
                    s0 = v + w * s1 - s2
                    s2, s1 = s1, s0
                power = s1 * s1 + s2 * s2 - w * s1 * s2
                shares[str(f)] = 2 * power / (len(x) * total) if x else 0
            out[str(key)] = {"packets": s["packets"], "seconds": len(x) / RATE,
                             "rms": math.sqrt(total / max(1, len(x))), "tones": shares}
        return out


class ToneTrack(AudioStreamTrack):
    def __init__(self, freq):
        super().__init__()
        self.freq = freq
        self.n = 0

    async def recv(self):
        frame = await super().recv()  # paces in real time, gives silence
        samples = tone(self.freq, self.n)
        self.n += FRAME
        stereo = []
        for v in samples:
            stereo += [v, v]
        out = AudioFrame(format="s16", layout="stereo", samples=FRAME)
        out.planes[0].update(struct.pack("<%dh" % len(stereo), *stereo))
        out.pts = frame.pts
        out.sample_rate = RATE
        out.time_base = fractions.Fraction(1, RATE)
        return out


def split_chunk(data):
    """A mixed-message chunk: count byte, that many RTP headers, then the payload."""
    n = data[0]
    pos = 1
    headers = []
    for _ in range(n):
        b0 = data[pos]
        cc = b0 & 0x0F
        ext = b0 & 0x10
        ssrc = struct.unpack("!I", data[pos + 8: pos + 12])[0]
        seq = struct.unpack("!H", data[pos + 2: pos + 4])[0]
        length = 12 + 4 * cc
        if ext:
            words = struct.unpack("!H", data[pos + length + 2: pos + length + 4])[0]
            length += 4 + 4 * words
        headers.append((ssrc, seq))
        pos += length
    return headers, data[pos:]


class Peer:
    def __init__(self, args):
        self.args = args
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.channels = {}
        self.heard = Heard([int(f) for f in args.probe.split(",") if f])
        self.decoders = {}
        self.vad_answers = []
        self.vad_questions = 0
        self.vad_other = []
        self.chunks = 0
        self.next_id = 1
        self.closed_by_peer = []

        @self.pc.on("datachannel")
        def on_datachannel(channel):
            @channel.on("message")
            def on_message(message):
                self.on_message(channel.label, message)

            @channel.on("close")
            def on_close():
                self.closed_by_peer.append(channel.label)

        @self.pc.on("track")
        def on_track(track):
            asyncio.ensure_future(self.read_track(track))

    def own(self, label):
        ch = self.pc.createDataChannel(label, ordered=False, maxRetransmits=0)
        self.channels[label] = ch
        return ch

    def decoder(self, key):
        if key not in self.decoders:
            self.decoders[key] = OpusMono()
        return self.decoders[key]

    def on_message(self, label, message):
        if isinstance(message, str):
            message = message.encode()
        if label == "rtpdchFromAnswerer":
            self.chunks += 1
            headers, payload = split_chunk(message)
            for ssrc, _seq in headers:
                self.heard.add(ssrc, self.decoder(ssrc).decode(payload))
        elif label == "vadDCH":
            self.on_vad(message)

    def on_vad(self, message):
        try:
            msg = json.loads(message)
        except ValueError:
            self.vad_other.append(message.decode(errors="replace"))
            return
        if isinstance(msg, dict) and msg.get("method") == "vad_request":
            self.vad_questions += 1
            if self.args.vad_refuse:
                answer = {"jsonrpc": "2.0", "error": {"code": -1, "message": "unsupported vad"}, "id": msg.get("id")}
            else:
                answer = {"jsonrpc": "2.0", "method": "vad_answer",
                          "params": {"id_speaker": self.args.vad_speaker, "vad_power": self.args.vad_power,
                                     "id_user": self.args.vad_user},
                          "id": msg.get("id") if self.args.vad_id is None else self.args.vad_id}
            delay = self.args.vad_delay
            if delay > 0:
                asyncio.get_event_loop().call_later(delay, self.send_vad, answer)
            else:
                self.send_vad(answer)
        elif isinstance(msg, dict) and msg.get("method") == "vad_answer":
            self.vad_answers.append(msg)
        else:
            self.vad_other.append(msg)

    def send_vad(self, obj):
        ch = self.channels.get("vadDCH")
        if ch and ch.readyState == "open":
            ch.send(json.dumps(obj).encode())
            return True
        return False

    async def read_track(self, track):
        key = "track"
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            data = bytes(frame.planes[0])
            samples = struct.unpack("<%dh" % (len(data) // 2), data)
            if len(frame.layout.channels) == 2:
                samples = samples[0::2]
            self.heard.add(key, list(samples))

    async def send_speakers(self):
        """Speakers' Opus RTP, one packet per message on "rtpdchFromOfferer", in real time."""
        speakers = []
        for spec in self.args.speakers.split(","):
            if not spec:
                continue
            ssrc, freq = spec.split(":")
            speakers.append({"ssrc": int(ssrc), "freq": float(freq), "enc": OpusMono(), "seq": 0, "ts": 0, "n": 0})
        ch = self.channels["rtpdchFromOfferer"]
        while ch.readyState != "open":
            await asyncio.sleep(0.01)
        loop = asyncio.get_event_loop()
        start = loop.time()
        k = 0
        while ch.readyState == "open":
            for s in speakers:
                payload = s["enc"].encode(tone(s["freq"], s["n"]))
                s["n"] += FRAME
                header = struct.pack("!BBHII", 0x80, 111 | (0x80 if s["seq"] == 0 else 0), s["seq"] & 0xFFFF,
                                     s["ts"] & 0xFFFFFFFF, s["ssrc"])
                s["seq"] += 1
                s["ts"] += FRAME
                ch.send(header + payload)
            k += 1
            await asyncio.sleep(max(0, start + k * 0.02 - loop.time()))

    def rewrite_rtp(self, pt, payload, count):
        """The next count RTP packets of the audio track leave with this payload type and payload,
        numbered and stamped as the track's own (so the far end's SRTP takes them)."""
        sender = next(s for s in self.pc.getSenders() if s.kind == "audio")
        transport = sender.transport
        if not hasattr(self, "rewrites"):
            self.rewrites = []
            send = transport._send_rtp

            async def rewritten(data):
                ssrc = struct.unpack("!I", data[8:12])[0] if len(data) >= 12 else None
                is_rtp = len(data) >= 12 and not 192 <= data[1] <= 223
                if is_rtp and ssrc == sender._ssrc and self.rewrites:
                    new_pt, new_payload = self.rewrites.pop(0)
                    length = 12 + 4 * (data[0] & 0x0F)
                    if data[0] & 0x10:
                        length += 4 + 4 * struct.unpack("!H", data[length + 2:length + 4])[0]
                    data = bytes([data[0], (data[1] & 0x80) | new_pt]) + data[2:length] + new_payload
                await send(data)

            transport._send_rtp = rewritten
        self.rewrites += [(pt, payload)] * count

    async def commands(self):
        loop = asyncio.get_event_loop()
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while True:
            line = await reader.readline()
            if not line:  # the test is gone (it may have crashed): end, not linger as an orphan
                await self.pc.close()
                return
            cmd = json.loads(line)
            name = cmd.get("cmd")
            if name == "answer":
                await self.pc.setRemoteDescription(decode_sd(cmd["answer"]))
                emit({"ok": "answer"})
            elif name == "report":
                emit({"report": {"heard": self.heard.report(), "chunks": self.chunks,
                                 "vad_answers": self.vad_answers, "vad_questions": self.vad_questions,
                                 "vad_other": [str(o) for o in self.vad_other],
                                 "closed_by_peer": self.closed_by_peer,
                                 "ice": self.pc.iceConnectionState}})
            elif name == "send":
                data = bytes.fromhex(cmd["hex"])
                ch = self.channels[cmd["label"]]
                sent = ch.readyState == "open"
                for _ in range(int(cmd.get("count", 1)) if sent else 0):
                    ch.send(data)
                emit({"ok": "send", "sent": sent})
            elif name == "ask":
                sent = self.send_vad({"jsonrpc": "2.0", "method": "vad_request", "params": {}, "id": self.next_id})
                self.next_id += 1
                emit({"ok": "ask", "sent": sent})
            elif name == "rtp":
                got = list(RTP_LOG)
                del RTP_LOG[:]
                emit({"rtp": got})
            elif name == "rewrite-rtp":
                self.rewrite_rtp(int(cmd["pt"]), bytes.fromhex(cmd["hex"]), int(cmd.get("count", 1)))
                emit({"ok": "rewrite-rtp"})
            elif name == "open":
                emit({"open": sorted(label for label, ch in self.channels.items() if ch.readyState == "open")})
            elif name == "close":
                self.channels[cmd["label"]].close()
                emit({"ok": "close"})
            elif name == "quit":
                await self.pc.close()
                emit({"ok": "quit"})
                return

    async def run(self):
        role = self.args.role
        if role == "sfu":
            self.own("rtpdchFromOfferer")
            if self.args.track:
                self.pc.addTrack(ToneTrack(self.args.tone))
            await self.pc.setLocalDescription(await self.pc.createOffer())
            emit({"offer": encode_sd(self.pc.localDescription)})
            if not self.args.track:
                asyncio.ensure_future(self.send_speakers())
        elif role == "hub-offer":
            self.own("rtpdchFromOfferer")
            self.own("vadDCH")
            self.pc.addTrack(ToneTrack(self.args.tone))
            await self.pc.setLocalDescription(await self.pc.createOffer())
            emit({"offer": encode_sd(self.pc.localDescription)})
        elif role == "hub-answer":
            line = sys.stdin.readline()
            await self.pc.setRemoteDescription(decode_sd(json.loads(line)["offer"]))
            self.own("rtpdchFromAnswerer")
            self.own("vadDCH")
            self.pc.addTrack(ToneTrack(self.args.tone))
            await self.pc.setLocalDescription(await self.pc.createAnswer())
            emit({"answer": encode_sd(self.pc.localDescription)})
        await self.commands()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("role", choices=["sfu", "hub-offer", "hub-answer"])
    p.add_argument("--speakers", default="", help="ssrc:freq,... sent on rtpdchFromOfferer")
    p.add_argument("--track", action="store_true", help="send a tone on an audio track instead")
    p.add_argument("--tone", type=float, default=440.0)
    p.add_argument("--probe", default="", help="frequencies to measure in what is heard")
    p.add_argument("--vad-speaker", default="")
    p.add_argument("--vad-user", default="")
    p.add_argument("--vad-power", type=float, default=0.0)
    p.add_argument("--vad-delay", type=float, default=0.0)
    p.add_argument("--vad-id", default=None, help="answer with this id (JSON) instead of the question's")
    p.add_argument("--vad-refuse", action="store_true")
    p.add_argument("--log-rtp", action="store_true", help="keep every RTP packet that arrives (cmd rtp)")
    p.add_argument("--telephone-event", action="store_true", help="offer or accept telephone-event as 101")
    args = p.parse_args()
    if args.log_rtp:
        log_rtp()
    if args.telephone_event:
        aiortc_codecs.CODECS["audio"].append(RTCRtpCodecParameters(
            mimeType="audio/telephone-event", clockRate=8000, channels=1, payloadType=101))
    if args.vad_id is not None:
        args.vad_id = json.loads(args.vad_id)
    asyncio.run(Peer(args).run())


if __name__ == "__main__":
    main()
