#!/usr/bin/env python3
"""Drives the served gRPC interface of the real server binary with Python's grpcio over
127.0.0.1: every call's success path and documented error statuses, a conference with one
speaker streaming G.711 over the direct UDP link, an SFU over WebRTC (the aiortc peer of the
link tests), a mix record and a speech record uploaded to the local signature-checking object
store and reported to the fake records service, the mix records decoded by opusdec (the format's
reference library), one encrypted record decrypted with openssl,
two servers of one event interconnected through the fake media controller, the log lines, and
/metrics checked by promtool.

On a failure it prints the tail of every server's and helper's log before their folder goes.
Exits 77 (skipped) when the interpreter lacks grpcio or protobuf, and also, once every other
part has passed, when the machine has no network interface on which the server's WebRTC links
can gather a candidate (a container without a network has loopback only): the WebRTC parts
are then left out."""

import argparse
import base64
import fcntl
import gzip
import hashlib
import hmac
import importlib
import json
import math
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request

SKIP = 77
PATIENCE = 30.0  # seconds; a wait whose condition holds ends at once


def wait_until(cond, timeout=PATIENCE, step=0.02):
    deadline = time.monotonic() + timeout
    while True:
        got = cond()
        if got or time.monotonic() > deadline:
            return got
        time.sleep(step)


class PortRun:
    """A run of 20 ports below the kernel's ephemeral range, claimed by binding the UDP port
    just past it, the way the C++ tests claim theirs, so parallel tests never share one. Its
    UDP ports are a server's media ports; the same numbers serve as its TCP ports, which no
    outgoing connection of any process can hold (a port the kernel hands out as free can be)."""

    SPAN = 20

    def __init__(self):
        lo = 32768
        try:
            with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
                lo = int(f.read().split()[0])
        except OSError:
            pass
        first, last = 10000, max(10000 + 50 * (self.SPAN + 1), lo - 1000)
        slots = (last - first) // (self.SPAN + 1)
        start = (os.getpid() * 7919 + id(self)) % slots
        self.claim = None
        self.base = 0
        for i in range(slots):
            base = first + ((start + i) % slots) * (self.SPAN + 1)
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.bind(("0.0.0.0", base + self.SPAN))
            except OSError:
                s.close()
                continue
            self.claim, self.base = s, base
            break
        if not self.base:
            raise RuntimeError("no free port run")

    def tcp_ports(self, n):
        out = []
        for port in range(self.base, self.base + self.SPAN):
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    continue
            out.append(port)
            if len(out) == n:
                return out
        raise RuntimeError("no free TCP ports in the run")


def load_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                k, v = line.split("=", 1)
                env[k] = v
    return env


def ulaw(sample):
    """G.711 mu-law of one 16-bit sample."""
    bias, clip = 0x84, 32635
    sign = 0x80 if sample < 0 else 0
    s = min(abs(sample), clip) + bias
    exp = 7
    mask = 0x4000
    while exp > 0 and not (s & mask):
        exp -= 1
        mask >>= 1
    mant = (s >> (exp + 3)) & 0x0F
    return ~(sign | (exp << 4) | mant) & 0xFF


def webrtc_unusable():
    """Why the server's WebRTC links can gather no ICE candidate here, or None. They gather on
    the interfaces that are up and have an address, loopback left out as the WebRTC library
    does by default; an IPv6 address counts unless it is link-local."""
    siocgifflags, siocgifaddr, iff_up, iff_loopback = 0x8913, 0x8915, 0x1, 0x8
    usable = []
    v6 = {}
    try:
        with open("/proc/net/if_inet6") as f:
            for line in f:
                fields = line.split()
                if len(fields) == 6 and fields[3] != "20":  # scope 0x20: link-local
                    v6.setdefault(fields[5], []).append(fields[0])
    except OSError:
        pass
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for _, name in socket.if_nameindex():
            packed = name.encode()[:15]
            try:
                got = fcntl.ioctl(s.fileno(), siocgifflags, struct.pack("16sH14x", packed, 0))
                flags = struct.unpack_from("H", got, 16)[0]
            except OSError:
                continue
            if not flags & iff_up or flags & iff_loopback:
                continue
            try:
                fcntl.ioctl(s.fileno(), siocgifaddr, struct.pack("16s16x", packed))
                usable.append(name)
            except OSError:
                if name in v6:
                    usable.append(name)
    if usable:
        return None
    return ("no interface but loopback is up with an IPv4 or a non-link-local IPv6 address, and the WebRTC "
            "links gather no ICE candidate on loopback")


class Abort(Exception):
    """A step the rest of the test cannot go on without failed."""


TAIL_LINES = 60


def print_tails(logs):
    """The last lines of each log, with where it was."""
    for what, path in logs:
        try:
            with open(path, errors="replace") as f:
                lines = f.read().splitlines()
        except OSError as e:
            print(f"--- {what}: {e}")
            continue
        if not lines:
            continue
        cut = f", its last {TAIL_LINES} of {len(lines)} lines" if len(lines) > TAIL_LINES else ""
        print(f"--- {what} ({path}){cut}:")
        print("\n".join(lines[-TAIL_LINES:]))


class Checks:
    def __init__(self):
        self.failures = []

    def eq(self, what, got, want):
        if got != want:
            self.failures.append(f"{what}: got {got!r}, want {want!r}")

    def true(self, what, cond):
        if not cond:
            self.failures.append(what)


class Child:
    """A helper process that reports itself in one JSON line on its standard output and
    answers commands line by line; it ends when its standard input closes."""

    def __init__(self, argv, log_path, first_line=None, name=None):
        self.name, self.log_path = name or os.path.basename(argv[0]), log_path
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                     text=True, bufsize=1)
        if first_line is not None:
            self.proc.stdin.write(first_line + "\n")
            self.proc.stdin.flush()
        self.hello = json.loads(self.proc.stdout.readline() or "{}")

    def command(self, line):
        try:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass
        answer = self.proc.stdout.readline()
        if not answer:
            raise Abort(f"{self.name} ended (status {self.proc.poll()}) without answering {line[:200]}")
        return json.loads(answer)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class Store:
    """The tests' local object store (pkg/s3/testdata/s3_server.js), one bucket, random keys;
    objects are read back with a signature of this file's own."""

    def __init__(self, node, script, npm_dir, data_dir, log_path):
        self.bucket = "records"
        self.access_key = "AK" + os.urandom(8).hex()
        self.secret_key = os.urandom(16).hex()
        self.child = Child([node, script, npm_dir, data_dir, self.bucket], log_path,
                           json.dumps({"accessKey": self.access_key, "secretKey": self.secret_key}),
                           "the local object store")
        self.endpoint = "127.0.0.1:%d" % self.child.hello.get("port", 0)

    def env(self):
        return {"S3_ENABLED": "true", "S3_API_URL": self.endpoint, "S3_ACCESS_KEY": self.access_key,
                "S3_SECRET_KEY": self.secret_key, "S3_BUCKET_NAME": self.bucket}

    def get(self, key):
        """The object's bytes, or None when the store has no such object."""
        path = "/" + urllib.parse.quote(self.bucket, safe="") + "/" + urllib.parse.quote(key, safe="/")
        amz = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
        day = amz[:8]
        payload = hashlib.sha256(b"").hexdigest()
        headers = {"host": self.endpoint, "x-amz-content-sha256": payload, "x-amz-date": amz}
        names = sorted(headers)
        canonical = "\n".join(["GET", path, "", "".join(f"{k}:{headers[k]}\n" for k in names), ";".join(names),
                               payload])
        scope = f"{day}/dc1/s3/aws4_request"
        to_sign = "\n".join(["AWS4-HMAC-SHA256", amz, scope, hashlib.sha256(canonical.encode()).hexdigest()])
        k = ("AWS4" + self.secret_key).encode()
        for part in (day, "dc1", "s3", "aws4_request"):
            k = hmac.new(k, part.encode(), hashlib.sha256).digest()
        sig = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
        headers["Authorization"] = (f"AWS4-HMAC-SHA256 Credential={self.access_key}/{scope}, "
                                    f"SignedHeaders={';'.join(names)}, Signature={sig}")
        del headers["host"]
        try:
            with urllib.request.urlopen(urllib.request.Request("http://" + self.endpoint + path, headers=headers),
                                        timeout=PATIENCE) as r:
                return r.read()
        except urllib.error.HTTPError as e:
            if e.code == 404:
                return None
            raise


class Server:
    """The binary on the local configuration, on ports of its own run."""

    def __init__(self, binary, base_env, tmp, name, extra):
        self.name = name
        self.ports = PortRun()
        grpc_port, http_port, pprof_port = self.ports.tcp_ports(3)
        self.env = dict(base_env)
        self.env.update({
            "PATH": "/usr/bin:/bin",
            "GRPC_PORT": str(grpc_port), "HTTP_PORT": str(http_port), "PPROF_PORT": str(pprof_port),
            "MIN_INTERNAL_UDP_PORT": str(self.ports.base),
            "MAX_INTERNAL_UDP_PORT": str(self.ports.base + PortRun.SPAN),
            "LOG_ENCODING": "json", "LOG_LEVEL": "info", "IS_USE_RNNOISE": "false",
            # No controller pings here: the hubs live as long as the test needs them.
            "MAX_PING_TIME": "600000",
            "AUDIO_RECORDS_DIR_PATH": os.path.join(tmp, name, "records"),
            "SPEECH_RECORDS_DIR_PATH": os.path.join(tmp, name, "speech"),
        })
        self.env.update(extra)
        os.makedirs(os.path.join(tmp, name), exist_ok=True)
        self.err_path = os.path.join(tmp, name, "stderr")
        self.out_path = os.path.join(tmp, name, "stdout")
        with open(self.err_path, "w") as err_file, open(self.out_path, "w") as out_file:
            self.proc = subprocess.Popen([binary], env=self.env, stdout=out_file, stderr=err_file,
                                         stdin=subprocess.DEVNULL)
        self.target = f"127.0.0.1:{grpc_port}"
        self.http = f"http://127.0.0.1:{http_port}"

    def started(self):
        return wait_until(lambda: "Start serve at" in self.stderr() or self.proc.poll() is not None) and \
            "Start serve at" in self.stderr()

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def metrics(self):
        with urllib.request.urlopen(self.http + "/metrics", timeout=PATIENCE) as r:
            return r.read().decode()

    def terminate(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=2 * PATIENCE)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def logs(self):
        return [(f"the {self.name} server's standard error", self.err_path),
                (f"the {self.name} server's standard output", self.out_path)]


def main():
    p = argparse.ArgumentParser()
    for a in ("binary", "protoc", "plugin", "root", "include", "out", "local-env", "promtool", "node", "s3-server",
              "npm-dir", "fake-services", "ffprobe", "opusdec", "openssl", "webrtc-peer"):
        p.add_argument("--" + a, required=True)
    args = p.parse_args()
    try:
        import grpc
        import google.protobuf  # noqa: F401
    except ImportError as exc:
        print(f"skipped: {exc}")
        return SKIP
    if not os.path.isdir(os.path.join(args.npm_dir, "node_modules", "@20minutes", "s3rver")):
        print("skipped: npm packages not installed (scripts/setup.sh installs them)")
        return SKIP

    os.makedirs(args.out, exist_ok=True)
    schemas = ["dmz_proxy/dmz_proxy.proto", "signalling/signalling.proto", "mixhall/mixhall.proto"]
    subprocess.run([args.protoc, "-I", args.root, "-I", args.include, f"--python_out={args.out}",
                    f"--grpc_python_out={args.out}", f"--plugin=protoc-gen-grpc_python={args.plugin}"] + schemas,
                   check=True, timeout=60)
    sys.path.insert(0, args.out)
    pb = importlib.import_module("mixhall.mixhall_pb2")
    pb_grpc = importlib.import_module("mixhall.mixhall_pb2_grpc")

    c = Checks()
    local = load_env(args.local_env)
    no_webrtc = webrtc_unusable()
    if no_webrtc:
        print(f"the WebRTC parts are left out: {no_webrtc}")
    with tempfile.TemporaryDirectory(prefix="mixhall-e2e-") as tmp:
        servers, helpers = [], []
        try:
            store = Store(args.node, args.s3_server, args.npm_dir, os.path.join(tmp, "s3"), os.path.join(tmp, "s3.log"))
            helpers.append(store.child)
            if not store.child.hello.get("port"):
                raise Abort("the local object store did not start")
            # The peer hub's server: the local configuration as it is.
            peer = Server(args.binary, local, tmp, "peer", {})
            servers.append(peer)
            fakes = Child([args.fake_services, "--relay-mixhall", peer.target], os.path.join(tmp, "fakes.log"),
                          name="the fake services")
            helpers.append(fakes)
            if not fakes.hello.get("port"):
                raise Abort("the fake services did not start")
            gateway = "127.0.0.1:%d" % fakes.hello["port"]
            recording = dict(store.env(), GW_ADDRESSES=gateway, RECORD_MIN_FILE_SIZE_KB="1",
                             SPEECH_RECORD_WRITE_WEBM="true", SPEECH_RECORD_MAX_WEBM_TRACKS="8")
            main_server = Server(args.binary, local, tmp, "main", recording)
            servers.append(main_server)
            for s in servers:
                if not s.started():
                    raise Abort(f"the {s.name} server did not start")
            tools = Tools(args, tmp, c, helpers, webrtc=not no_webrtc)
            with grpc.insecure_channel(main_server.target) as channel, grpc.insecure_channel(peer.target) as other:
                drive(c, grpc, pb, pb_grpc.MixHallStub(channel), pb_grpc.MixHallStub(other), main_server, peer,
                      fakes, store, tools)
            for s in servers:
                c.eq(f"exit status of the {s.name} server after SIGTERM", s.terminate(), 0)
            check_log(c, main_server.stderr())

            # Once more with record encryption on: the key-management fake holds the master key.
            encrypted = Server(args.binary, local, tmp, "encrypted",
                               dict(recording, RECORD_ENCRYPTION_ENABLED="true", KMS_ADDRESSES=gateway))
            servers.append(encrypted)
            if not encrypted.started():
                raise Abort("the server with encryption did not start")
            with grpc.insecure_channel(encrypted.target) as channel:
                drive_encrypted(c, pb, pb_grpc.MixHallStub(channel), fakes, store, tools)
            c.eq("exit status after SIGTERM (encryption on)", encrypted.terminate(), 0)
        except Abort as e:
            c.failures.append(str(e))
        except Exception:  # the test's own fault or an answer it did not expect: the logs tell more
            c.failures.append("the test stopped at an error:\n" + traceback.format_exc().rstrip())
        finally:
            for s in servers:
                s.kill()
            for h in helpers:
                h.close()
            for f in c.failures:
                print("FAIL:", f)
            if c.failures:
                print_tails([log for s in servers for log in s.logs()] +
                            [(f"the log of {h.name}", h.log_path) for h in helpers])

    if c.failures:
        print(f"{len(c.failures)} failure(s)")
        return 1
    if no_webrtc:
        print(f"skipped: the WebRTC parts, as {no_webrtc}; every other part passed")
        return SKIP
    print("ok")
    return 0


class Tools:
    """ffprobe and openssl over files in the test's folder."""

    def __init__(self, args, tmp, c, helpers, webrtc):
        self.args, self.tmp, self.c = args, tmp, c
        self.helpers = helpers  # a helper started here joins them, so its log is shown on a failure
        self.webrtc = webrtc  # whether the WebRTC parts run

    def probe(self, name, data):
        """(codec, sample rate, channels, duration in s) of the first stream ffprobe finds."""
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        r = subprocess.run([self.args.ffprobe, "-v", "error", "-show_entries",
                            "stream=codec_name,sample_rate,channels:format=duration", "-of", "json", path],
                           capture_output=True, text=True, timeout=60)
        self.c.eq(f"ffprobe status of {name} ({r.stderr.strip()})", r.returncode, 0)
        if r.returncode != 0:
            return None
        info = json.loads(r.stdout)
        stream = (info.get("streams") or [{}])[0]
        return (stream.get("codec_name"), int(stream.get("sample_rate", 0)), stream.get("channels"),
                float(info.get("format", {}).get("duration", 0)))

    def opusdec(self, name, data):
        """Seconds of audio that opusdec, over the format's reference library (libopusfile, which
        refuses a stream its own rules reject), decodes from an Ogg Opus file; None when it fails."""
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        out = path + ".raw"
        r = subprocess.run([self.args.opusdec, "--quiet", "--rate", "48000", "--force-stereo", path, out],
                           capture_output=True, text=True, timeout=60)
        self.c.eq(f"opusdec status of {name} ({r.stderr.strip()})", r.returncode, 0)
        if r.returncode != 0:
            return None
        return os.path.getsize(out) / 4 / 48000  # 16-bit stereo

    def openssl_decrypt(self, cipher, key_hex, iv_hex, data):
        r = subprocess.run([self.args.openssl, "enc", "-d", cipher, "-K", key_hex, "-iv", iv_hex], input=data,
                           capture_output=True, timeout=60)
        self.c.eq(f"openssl {cipher} status ({r.stderr.decode(errors='replace').strip()})", r.returncode, 0)
        return r.stdout


def stream_tone(sfu, hub_port, ssrc, seconds, freq=440):
    """A G.711 tone in real time to the hub; the number of mix datagrams received meanwhile."""
    received = 0
    seq, ts, phase = 0, 0, 0.0
    start = time.monotonic()
    for i in range(int(seconds * 50)):
        payload = bytearray()
        for _ in range(160):
            payload.append(ulaw(int(8000 * math.sin(phase))))
            phase += 2 * math.pi * freq / 8000
        header = struct.pack("!BBHII", 0x80, 0, seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc)
        sfu.sendto(header + bytes(payload), ("127.0.0.1", hub_port))
        seq, ts = seq + 1, ts + 160
        while time.monotonic() < start + (i + 1) * 0.02:
            try:
                # The mixes leave from a socket of their own, not from the port the SFU sends to.
                data, _ = sfu.recvfrom(4096)
                received += len(data) > 13
            except socket.timeout:
                pass
    return received


def task_states(fakes, kind, task, last, timeout=PATIENCE):
    """The task's states once the last one expected has come (or what came by the timeout)."""
    got = []

    def done():
        nonlocal got
        got = fakes.command("calls")[kind].get(task, [])
        return got and got[-1] == last
    wait_until(done, timeout, 0.05)
    return got


def created_task(fakes, index=-1):
    creates = [x for x in fakes.command("calls")["calls"]
               if x["method"] == "/quillet.Quillet/RecordConvertTaskCreate" and x["response"]]
    return creates[index]["response"]["task_id"] if creates else ""


MIX_DONE = ["record_in_progress", "record_uploading", "job_ready"]
SPEECH_DONE = ["record_in_progress", "record_uploading", "job_success"]


def drive(c, grpc, pb, stub, peer_stub, server, peer_server, fakes, store, tools):
    def call(name, req, on=stub):
        """(code name, message, response) of one call."""
        try:
            return "OK", "", getattr(on, name)(req, timeout=PATIENCE)
        except grpc.RpcError as e:
            return e.code().name, e.details(), None

    def expect(name, req, code, message=None, on=stub, what=""):
        got, msg, resp = call(name, req, on)
        c.eq(f"{name}{what} code ({msg})", got, code)
        if message is not None:
            c.eq(f"{name}{what} message", msg, message)
        return resp

    E = "ev-py"
    expect("HealthCheckMixhall", pb.HealthCheckReq(), "OK")
    expect("LaunchEvent", pb.LaunchReq(EventID=E, MixhallID="mix-py"), "OK")
    expect("LaunchEvent", pb.LaunchReq(EventID=E, MixhallID="mix-py"), "ALREADY_EXISTS", "event already exist")

    sfu = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sfu.bind(("127.0.0.1", 0))
    sfu.settimeout(0.02)
    resp = expect("ConnectSFUDirect", pb.ConnectSFUDirectReq(EventID=E, SfuID="sfu-1",
                  SfuUDPAddress="127.0.0.1:%d" % sfu.getsockname()[1]), "OK")
    hub_port = resp.MixhallUDPPort if resp else 0
    c.true(f"hub port {hub_port} in the configured range",
           int(server.env["MIN_INTERNAL_UDP_PORT"]) <= hub_port < int(server.env["MAX_INTERNAL_UDP_PORT"]))

    for sp, ssrc in (("sp-1", 1001), ("sp-2", 1002)):
        expect("AttachSpeaker", pb.AttachSpeakerReq(EventID=E, SpeakerID=sp, SfuID="sfu-1", AudioCodec=pb.G711_PCMU,
                                                    MixedTrackSSRC=ssrc, MicState=True, UserID="u-" + sp), "OK")
    expect("AttachSpeaker", pb.AttachSpeakerReq(EventID=E, SpeakerID="sp-x", SfuID="no-such-sfu"), "INTERNAL")
    expect("AddTrack", pb.AddTrackReq(EventID=E, SpeakerID="sp-1", SSRCTrack=5001, IsMainTrack=True), "OK")
    expect("AddTrack", pb.AddTrackReq(EventID=E, SpeakerID="nobody", SSRCTrack=5009, IsMainTrack=True),
           "NOT_FOUND", "user not exist")
    expect("SetMicState", pb.SetMicStateReq(EventID=E, SpeakerID="sp-1", State=True), "OK")
    expect("SetMicState", pb.SetMicStateReq(EventID=E, SpeakerID="nobody", State=True), "NOT_FOUND", "user not exist")
    expect("SetNoiseSuppressionState", pb.SetNoiseSuppressionStateReq(EventID=E, SpeakerID="sp-1", State=True), "OK")
    expect("SetNoiseSuppressionState", pb.SetNoiseSuppressionStateReq(EventID=E, SpeakerID="nobody", State=True),
           "NOT_FOUND", "user not exist")

    # The recordings before any runs: the recorders' own answers, unmapped.
    for name, req, message in (
            ("SetRecordAudioLive", pb.SetRecordAudioLiveRequest(EventID=E), "audio record already stopped"),
            ("StopRecordAudioToFile", pb.StopRecordAudioToFileRequest(EventID=E), "audio record already stopped"),
            ("PauseRecordAudioToFile", pb.PauseRecordAudioToFileRequest(EventID=E), "audio record already stopped"),
            ("ResumeRecordAudioToFile", pb.ResumeRecordAudioToFileRequest(EventID=E), "audio record already started"),
            ("StopSpeechRecord", pb.StopSpeechRecordRequest(EventID=E), "audio record already stopped"),
            ("ResumeSpeechRecord", pb.ResumeSpeechRecordRequest(EventID=E), "audio record already started")):
        expect(name, req, "UNKNOWN", message, what=" without a record")
    # The speech recorder's pause does not ask whether a record runs.
    expect("PauseSpeechRecord", pb.PauseSpeechRecordRequest(EventID=E), "OK", what=" without a record")
    expect("ResumeSpeechRecord", pb.ResumeSpeechRecordRequest(EventID=E), "OK", what=" without a record")
    # A records service that is down (every attempt of the client): its status reaches the
    # caller with the whole text.
    c.eq("armed fault", fakes.command("fail /quillet.Quillet/RecordConvertTaskCreate 14 %s records down" %
                                      server.env["GRPC_DEFAULT_CALL_RETRY_COUNT"]), {"ok": "fail"})
    start_mix = pb.StartRecordAudioToFileRequest(EventID=E, S3BasePath="rec/ev-py", UserIDsReceiveRecord=["u-sp-2"],
                                                 isOnCloud=True)
    expect("StartRecordAudioToFile", start_mix, "UNAVAILABLE",
           "start audio record: rpc error: code = Unavailable desc = records down")

    # A mix record and a speech record of sp-1's tone.
    mix_begun = time.monotonic()
    expect("StartRecordAudioToFile", start_mix, "OK")
    expect("StartRecordAudioToFile", start_mix, "UNKNOWN", "start audio record: audio record already started",
           what=" again")
    mix_task = created_task(fakes)
    c.true("the mix record's convert task", mix_task)
    start_speech = pb.StartSpeechRecordRequest(EventID=E, S3BasePath="speech/ev-py", RecordConvertTaskID=mix_task)
    expect("StartSpeechRecord", start_speech, "OK")
    expect("StartSpeechRecord", start_speech, "UNKNOWN", "audio record already started", what=" again")
    received = stream_tone(sfu, hub_port, 5001, 2.5)
    c.true(f"the listener got the mix in chunks ({received} datagrams)", received >= 50)
    # The families of running records: only while they run. Checked after the stop, so that
    # promtool's start does not stretch the record.
    running_text = server.metrics()
    c.true("the running speech record is online",
           f'mixhall_speech_records_online{{event_id="{E}",org_id="local"}} 1' in running_text.splitlines())
    expect("SetRecordAudioLive", pb.SetRecordAudioLiveRequest(EventID=E), "OK")
    for name, req in (("PauseRecordAudioToFile", pb.PauseRecordAudioToFileRequest(EventID=E)),
                      ("ResumeRecordAudioToFile", pb.ResumeRecordAudioToFileRequest(EventID=E)),
                      ("PauseSpeechRecord", pb.PauseSpeechRecordRequest(EventID=E)),
                      ("ResumeSpeechRecord", pb.ResumeSpeechRecordRequest(EventID=E))):
        expect(name, req, "OK")
    expect("StopRecordAudioToFile", pb.StopRecordAudioToFileRequest(EventID=E), "OK")
    mix_span = time.monotonic() - mix_begun
    expect("StopSpeechRecord", pb.StopSpeechRecordRequest(EventID=E), "OK")
    check_metrics(c, running_text, tools.args.promtool, ("mixhall_speech_records_online",))
    check_metrics_shape(c, running_text, "while the records run", shape_path("metrics_while_recording.txt"))
    # The stop removes the event's series: a stopped record is not shown as online, not even at 0.
    text = server.metrics()
    online = [l for l in text.splitlines() if l.startswith("mixhall_speech_records_online{")]
    c.eq("mixhall_speech_records_online series after the stop", online, [])
    check_metrics(c, text, tools.args.promtool, ())
    expect("StopRecordAudioToFile", pb.StopRecordAudioToFileRequest(EventID=E), "UNKNOWN",
           "audio record already stopped", what=" again")
    expect("SetRecordAudioLive", pb.SetRecordAudioLiveRequest(EventID=E), "UNKNOWN", "audio record already stopped",
           what=" after the stop")

    # Both end up in the store and in their tasks' last states.
    c.eq("the mix record's task states", task_states(fakes, "convert_tasks", mix_task, "job_ready"), MIX_DONE)
    calls = fakes.command("calls")
    speech_tasks = list(calls["speech_tasks"])
    c.eq("one speech task", len(speech_tasks), 1)
    if speech_tasks:
        c.eq("the speech task's states", task_states(fakes, "speech_tasks", speech_tasks[0], "job_success"),
             SPEECH_DONE)
    created = [x["request"] for x in calls["calls"]
               if x["method"] == "/quillet.Quillet/RecordConvertTaskCreate" and x["response"]]
    if created:
        c.eq("the task's receivers", created[-1].get("users_ids_from_signalling"), ["u-sp-2"])
        c.eq("the task's organisation", created[-1].get("organization_id"), "local")
    ogg = store.get("rec/ev-py/source.ogg")
    c.true("the mix record is stored", ogg)
    if ogg:
        info = tools.probe("source.ogg", ogg)
        # At most the time from the start's call to the stop's answer, and a page's rounding.
        c.true(f"ffprobe reads an Opus stream of about 2.5 s, within the {mix_span:.2f} s recorded: {info}",
               info and info[:3] == ("opus", 48000, 2) and 2.0 <= info[3] <= mix_span + 0.5)
        # The reference decoder: the same length less the pre-skip of 80 ms.
        seconds = tools.opusdec("source.ogg", ogg)
        c.true(f"opusdec decodes the mix record to ffprobe's length less the pre-skip: {seconds} s, {info}",
               seconds is not None and info and abs(seconds - (info[3] - 0.08)) < 0.001)
    index = store.get("speech/ev-py/speech.json")
    c.true("the speech index is stored", index)
    if index:
        lines = [json.loads(x) for x in index.decode().splitlines() if x]
        c.true(f"sp-1's voiced time is in the index: {lines}",
               lines and all(x["user_id"] == "u-sp-1" for x in lines) and lines[-1]["end_ms"] >= 2000)
    webm = store.get("speech/ev-py/speech.webm")
    c.true("the speech WebM is stored", webm)
    if webm:
        info = tools.probe("speech.webm", webm)
        c.true(f"ffprobe reads the speech WebM's Opus track: {info}", info and info[0] == "opus")

    resp = expect("SetEventLiveState", pb.SetEventLiveStateReq(EventID=E), "OK")
    c.eq("SetEventLiveState MixhallID", resp.MixhallID if resp else None, "mix-py")

    # The WebRTC calls: nobody speaks; offers that are no session descriptions are refused.
    resp = expect("GetActiveVoiceDetect", pb.GetActiveVoiceDetectReq(EventID=E), "OK")
    c.eq("GetActiveVoiceDetect while nobody speaks", (resp.SpeakerID, resp.IsVoicePresented) if resp else None,
         ("", False))
    expect("ConnectSFUPC", pb.ConnectSFUPCReq(EventID=E, SfuID="sfu-2", SDP="x"), "INTERNAL")
    ice = pb.IceServers(urls=["turn:127.0.0.1:9"], username="alice-user", credential="s3cr3t-credential")
    if tools.webrtc:
        # A peer hub of the event on the other server, through the media controller that relays
        # to it; the interconnection shows in both servers' metrics.
        expect("LaunchEvent", pb.LaunchReq(EventID=E, MixhallID="mix-peer"), "OK", on=peer_stub)
        expect("RequestConnectAnotherMixhalls",
               pb.RequestConnectAnotherMixhallsReq(EventID=E, MixhallIDs=["mix-peer"]), "OK")
        gauge = f'mixhall_interconnect_count{{event_id="{E}",organization="local"}} 1'
        c.true("the interconnection is counted here", wait_until(lambda: gauge in server.metrics()))
        c.true("the interconnection is counted there", wait_until(lambda: gauge in peer_server.metrics()))
        relayed = [x["request"] for x in fakes.command("calls")["calls"]
                   if x["method"] == "/mediacontroller.mediacontroller/ConnectAnotherMixhall"]
        c.true(f"the offer went through the media controller: {relayed}",
               relayed and relayed[0].get("ToMixhallID") == "mix-peer" and
               relayed[0].get("FromMixhallID") == "mix-py")
    expect("LaunchEvent", pb.LaunchReq(EventID="ev-lonely", MixhallID="mix-lonely"), "OK")
    if tools.webrtc:
        # The other server has no hub of this event: its NOT_FOUND ends this hub's request.
        got, msg, _ = call("RequestConnectAnotherMixhalls", pb.RequestConnectAnotherMixhallsReq(
            EventID="ev-lonely", MixhallIDs=["mix-peer"]))
        c.eq("RequestConnectAnotherMixhalls toward a peer without the event", got, "INTERNAL")
        c.true(f"the peer's answer in the message: {msg}", "event not exist" in msg)
    expect("RequestConnectAnotherMixhalls", pb.RequestConnectAnotherMixhallsReq(
        EventID="missing", MixhallIDs=["mix-peer"], IceServersForOfferer=[ice]), "NOT_FOUND", "event not exist")
    expect("ConnectAnotherMixhall", pb.ConnectAnotherMixhallReq(
        EventID=E, FromMixhallID="other", ToMixhallID="mix-py", Offer="offer", IceServersForAnswerer=[ice]),
        "INTERNAL")

    # The recording calls: the empty base path first, then lookups that are not mapped.
    expect("StartRecordAudioToFile", pb.StartRecordAudioToFileRequest(EventID="missing"), "INVALID_ARGUMENT",
           "empty s3 base path")
    expect("StartSpeechRecord", pb.StartSpeechRecordRequest(EventID="missing"), "INVALID_ARGUMENT",
           "empty s3 base path")
    for name, req in (
            ("StartRecordAudioToFile", pb.StartRecordAudioToFileRequest(EventID="missing", S3BasePath="b")),
            ("StopRecordAudioToFile", pb.StopRecordAudioToFileRequest(EventID="missing")),
            ("PauseRecordAudioToFile", pb.PauseRecordAudioToFileRequest(EventID="missing")),
            ("ResumeRecordAudioToFile", pb.ResumeRecordAudioToFileRequest(EventID="missing")),
            ("StartSpeechRecord", pb.StartSpeechRecordRequest(EventID="missing", S3BasePath="b")),
            ("StopSpeechRecord", pb.StopSpeechRecordRequest(EventID="missing")),
            ("PauseSpeechRecord", pb.PauseSpeechRecordRequest(EventID="missing")),
            ("ResumeSpeechRecord", pb.ResumeSpeechRecordRequest(EventID="missing"))):
        expect(name, req, "UNKNOWN", "event not exist", what=" of a missing event")
    expect("SetRecordAudioLive", pb.SetRecordAudioLiveRequest(EventID="missing"), "NOT_FOUND", "event not exist")

    # The metrics after the conference, its recordings and its interconnection: every family
    # but the panic counter, which only a panic brings, and the running records' gauge above.
    # Every hub has had its first second, so its latency is observed.
    c.true("the latest hub's latency observed", wait_until(
        lambda: 'mixhall_processing_latency_us_count{event_id="ev-lonely",org_id="local"}' in server.metrics()))
    families = ("mixhall_request_processing_time_ms", "mixhall_events_count", "mixhall_mic_online",
                "mixhall_processing_latency_us", "mixhall_jitter_delay_ms", "mixhall_speech_records_total")
    if tools.webrtc:
        c.true("the peer hub's latency observed", wait_until(
            lambda: f'mixhall_processing_latency_us_count{{event_id="{E}",org_id="local"}}' in peer_server.metrics()))
        # The hubs' mixes to each other: each side's track of the other hub has its jitter
        # observed.
        for s in (server, peer_server):
            c.true("the peer hub's track's jitter observed", wait_until(lambda: re.search(
                r'^mixhall_jitter_delay_ms_count\{event_id="%s",track_id="[^"]+",user_id=""\}' % E, s.metrics(),
                re.M)))
        families += ("mixhall_interconnect_count",)
    text = server.metrics()
    if tools.webrtc:  # the shapes kept hold the interconnection's series
        check_metrics_shape(c, text, "after the conference", shape_path("metrics_after_conference.txt"))
        check_metrics_shape(c, peer_server.metrics(), "of the peer hub's server", shape_path("metrics_of_peer.txt"))
    check_metrics(c, text, tools.args.promtool, families)
    c.true("three LaunchEvent calls timed",
           'mixhall_request_processing_time_ms_count{request="LaunchEvent"} 3' in text)
    for method in ("StartRecordAudioToFile", "StopRecordAudioToFile", "StartSpeechRecord", "StopSpeechRecord"):
        c.true(f"{method} timed under its own name", f'request="{method}"' in text)
    c.true("SetRecordAudioLive is not timed", 'request="SetRecordAudioLive"' not in text)
    c.true("the speakers counted", f'mixhall_events_count{{event_id="{E}",organization="local"}} 2' in text)
    c.true("the speech record counted",
           'mixhall_speech_records_total{end_err="",org_id="local"} 1' in text)

    if tools.webrtc:
        drive_sfu_pc(c, pb, expect, tools)

    expect("DetachSpeaker", pb.DetachSpeakerReq(EventID=E, SpeakerID="sp-2"), "OK")
    # The stopped user leaves the hub's map on its watcher, not inside the call: until then a
    # second detach finds it and stops it again (harmless); afterwards it is unknown.
    deadline = time.monotonic() + PATIENCE
    while True:
        got, msg, _ = call("DetachSpeaker", pb.DetachSpeakerReq(EventID=E, SpeakerID="sp-2"))
        if got != "OK" or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    c.eq("DetachSpeaker again code", got, "NOT_FOUND")
    c.eq("DetachSpeaker again message", msg, "user not exist")
    expect("DeleteAllSpeakersFromSFU", pb.DeleteAllSpeakersFromSFUReq(EventID=E, SfuID="sfu-1"), "OK")
    expect("TerminateEvent", pb.TerminateEventReq(EventID=E), "OK")
    for name, req in (("AttachSpeaker", pb.AttachSpeakerReq(EventID="missing")),
                      ("DetachSpeaker", pb.DetachSpeakerReq(EventID="missing")),
                      ("SetEventLiveState", pb.SetEventLiveStateReq(EventID="missing")),
                      ("TerminateEvent", pb.TerminateEventReq(EventID="missing")),
                      ("GetActiveVoiceDetect", pb.GetActiveVoiceDetectReq(EventID="missing")),
                      ("SetMicState", pb.SetMicStateReq(EventID="missing")),
                      ("SetNoiseSuppressionState", pb.SetNoiseSuppressionStateReq(EventID="missing")),
                      ("AddTrack", pb.AddTrackReq(EventID="missing")),
                      ("DeleteAllSpeakersFromSFU", pb.DeleteAllSpeakersFromSFUReq(EventID="missing")),
                      ("ConnectSFUPC", pb.ConnectSFUPCReq(EventID="missing")),
                      ("ConnectSFUDirect", pb.ConnectSFUDirectReq(EventID="missing")),
                      ("RequestConnectAnotherMixhalls", pb.RequestConnectAnotherMixhallsReq(EventID="missing")),
                      ("ConnectAnotherMixhall", pb.ConnectAnotherMixhallReq(EventID="missing"))):
        expect(name, req, "NOT_FOUND", "event not exist", what=" of a missing event")
    sfu.close()


def decode_sd(text):
    """A session description in its wire form (base64 of gzip of JSON); None when it is not one."""
    try:
        return json.loads(gzip.decompress(base64.b64decode(text, validate=True)))
    except (ValueError, OSError, EOFError):
        return None


def drive_sfu_pc(c, pb, expect, tools):
    """An SFU over WebRTC: the aiortc peer of the link tests offers, ConnectSFUPC answers; two
    speakers' tones go up on the peer's data channel, each listener's mix comes back in chunks
    on the hub's, and nobody hears themselves."""
    E = "ev-pc"
    expect("LaunchEvent", pb.LaunchReq(EventID=E, MixhallID="mix-pc"), "OK")
    peer = Child([sys.executable, "-B", tools.args.webrtc_peer, "sfu", "--speakers", "1:440,2:660", "--probe",
                  "440,660"], os.path.join(tools.tmp, "webrtc_peer.log"), name="the WebRTC peer (aiortc)")
    tools.helpers.append(peer)
    try:
        offer = peer.hello.get("offer", "")
        c.true("the WebRTC peer offered", offer)
        resp = expect("ConnectSFUPC", pb.ConnectSFUPCReq(EventID=E, SfuID="sfu-pc", SDP=offer), "OK")
        if not resp:
            return  # the server's log says why (its tail is shown)
        answer = resp.SDP
        sd = decode_sd(answer) or {}
        sdp = sd.get("sdp", "")
        c.eq("the answer's type", sd.get("type"), "answer")
        # Gathered before answering: every candidate is in the answer, none trickles later.
        c.true(f"the answer carries its candidates: {sdp!r}", "a=candidate:" in sdp)
        c.true("the answer accepts the data channels", "m=application" in sdp and "webrtc-datachannel" in sdp)

        for sp, ssrc, track, mic in (("pc-1", 1001, 1, True), ("pc-2", 1002, 2, True), ("pc-3", 1003, 0, False)):
            expect("AttachSpeaker", pb.AttachSpeakerReq(EventID=E, SpeakerID=sp, SfuID="sfu-pc", AudioCodec=pb.OPUS,
                                                        MixedTrackSSRC=ssrc, MicState=mic, UserID="u-" + sp), "OK")
            if track:
                expect("AddTrack", pb.AddTrackReq(EventID=E, SpeakerID=sp, SSRCTrack=track, IsMainTrack=True), "OK")
        c.eq("the peer took the answer", peer.command(json.dumps({"cmd": "answer", "answer": answer})),
             {"ok": "answer"})

        report = {}

        def share(stream, freq):
            return report.get("heard", {}).get(stream, {}).get("tones", {}).get(str(freq), 0)

        def full(stream):
            return report.get("heard", {}).get(stream, {}).get("seconds", 0) >= 1.0

        def heard():
            nonlocal report
            report = peer.command(json.dumps({"cmd": "report"})).get("report", {})
            return all(full(s) for s in ("1001", "1002", "1003")) and share("1001", 660) > 0.5 and \
                share("1002", 440) > 0.5 and share("1003", 440) > 0.2 and share("1003", 660) > 0.2
        ok = wait_until(heard, step=0.3)
        c.true(f"each listener hears the others over WebRTC: {report}", ok)
        c.true(f"pc-1 does not hear itself: {share('1001', 440)}", share("1001", 440) < 0.02)
        c.true(f"pc-2 does not hear itself: {share('1002', 660)}", share("1002", 660) < 0.02)
        c.eq("the peer's ICE state", report.get("ice"), "completed")
        peer.command(json.dumps({"cmd": "quit"}))
    finally:
        peer.close()
    expect("TerminateEvent", pb.TerminateEventReq(EventID=E), "OK")


def check_metrics(c, text, promtool, families):
    for family in families:
        c.true(f"/metrics lists {family}", f"# TYPE {family} " in text)
    # 0: clean; 3: only lint remarks, which the service's fixed family names draw.
    check = subprocess.run([promtool, "check", "metrics"], input=text.encode(), capture_output=True, timeout=60)
    remarks = (check.stdout.decode() + check.stderr.decode()).splitlines()
    c.true(f"promtool check metrics status {check.returncode}", check.returncode in (0, 3))
    fixed = ("mixhall_request_processing_time_ms", "mixhall_events_count", "mixhall_processing_latency_us",
             "mixhall_jitter_delay_ms", "mixhall_interconnect_count", "mixhall_mic_online",
             "mixhall_speech_records_online", "mixhall_speech_records_total", "grpc_server_panic_recovery_count")
    for r in remarks:
        c.true("only lint remarks on the fixed names: " + r, r.split(" ")[0] in fixed and "error" not in r)


RANDOM_ID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
SAMPLE = re.compile(r'([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})?\s+\S+(?:\s+\S+)?$')
LABEL = re.compile(r'\s*([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"\s*,?')


def metrics_shape(text):
    """The exposition with its values left out, as sorted lines: each family's kind and help
    text, each series' label set and each histogram series' bucket bounds. Random ids in label
    values (the tracks' and the peer hubs' users') read as <id>."""
    kinds, helps, series = {}, {}, {}
    for line in text.splitlines():
        if line.startswith("# HELP "):
            name, _, help_text = line[7:].partition(" ")
            helps[name] = help_text
            continue
        if line.startswith("# TYPE "):
            name, _, kind = line[7:].partition(" ")
            kinds[name] = kind
            continue
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        if not m:
            series.setdefault(("unparsed", line), [])
            continue
        name, labels = m.group(1), dict(LABEL.findall(m.group(2) or ""))
        suffix = ""
        for s in ("_bucket", "_sum", "_count"):
            if name.endswith(s) and kinds.get(name[:-len(s)]) == "histogram":
                name, suffix = name[:-len(s)], s
        le = labels.pop("le", None)
        key = (name, ",".join(f'{k}="{RANDOM_ID.sub("<id>", v)}"' for k, v in sorted(labels.items())))
        # A series that two ids share once replaced is kept apart by its own id.
        ident = (name, ",".join(f'{k}="{v}"' for k, v in sorted(labels.items())))
        parts = series.setdefault(key, {}).setdefault(ident, [])
        parts.append(le if suffix == "_bucket" else suffix or "value")
    out = [f"family {n} {kinds.get(n, '?')} {helps.get(n, '?')!r}" for n in sorted(set(kinds) | set(helps))]
    for (name, labels), idents in sorted(series.items()):
        for parts in sorted(shape_of_series(p) for p in idents.values()):
            out.append(f"series {name}{{{labels}}} {parts}")
    return out


def shape_of_series(parts):
    """A series' samples in one order whatever order the exposition wrote them in: bucket bounds
    ascending, then the other samples' suffixes."""
    bounds = sorted((p for p in parts if p[0] not in "_v"), key=float)
    rest = sorted(p for p in parts if p[0] in "_v")
    return " ".join(([f"le={','.join(bounds)}"] if bounds else []) + rest)


def shape_path(name):
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata", name)


def check_metrics_shape(c, text, what, path):
    """The exposition's shape against the one kept in testdata/."""
    with open(path) as f:
        want = f.read().splitlines()
    got = metrics_shape(text)
    missing = [x for x in want if x not in got]
    extra = [x for x in got if x not in want]
    c.true(f"the shape of /metrics {what} as kept in {os.path.basename(path)}: missing {missing}, extra {extra}",
           got == want)


def drive_encrypted(c, pb, stub, fakes, store, tools):
    """An encrypted mix record: the stored ".enc" object decrypts with AES-256-OFB under the
    record key, which the master key of the key-management fake unwraps (AES-256-CBC)."""
    E = "ev-enc"
    stub.LaunchEvent(pb.LaunchReq(EventID=E, MixhallID="mix-enc"), timeout=PATIENCE)
    sfu = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sfu.bind(("127.0.0.1", 0))
    sfu.settimeout(0.02)
    port = stub.ConnectSFUDirect(pb.ConnectSFUDirectReq(EventID=E, SfuID="sfu", SfuUDPAddress="127.0.0.1:%d" %
                                                        sfu.getsockname()[1]), timeout=PATIENCE).MixhallUDPPort
    stub.AttachSpeaker(pb.AttachSpeakerReq(EventID=E, SpeakerID="sp", SfuID="sfu", AudioCodec=pb.G711_PCMU,
                                           MixedTrackSSRC=7001, MicState=True, UserID="u-sp"), timeout=PATIENCE)
    stub.AddTrack(pb.AddTrackReq(EventID=E, SpeakerID="sp", SSRCTrack=7002, IsMainTrack=True), timeout=PATIENCE)
    stub.StartRecordAudioToFile(pb.StartRecordAudioToFileRequest(EventID=E, S3BasePath="rec/ev-enc"),
                                timeout=PATIENCE)
    task = created_task(fakes)
    stream_tone(sfu, port, 7002, 1.5, 550)
    stub.StopRecordAudioToFile(pb.StopRecordAudioToFileRequest(EventID=E), timeout=PATIENCE)
    sfu.close()
    c.eq("the encrypted record's task states", task_states(fakes, "convert_tasks", task, "job_ready"), MIX_DONE)
    paths = [x["request"] for x in fakes.command("calls")["calls"]
             if x["method"] == "/quillet.Quillet/RecordConvertTaskSetS3SourcePath" and x["request"].get("id") == task]
    c.eq("one stored path for the task", len(paths), 1)
    if not paths:
        return
    c.eq("the stored path", paths[0].get("s3_source_path"), "rec/ev-enc/source.ogg.enc")
    master = fakes.hello
    key = tools.openssl_decrypt("-aes-256-cbc", master["master_key"], master["master_iv"],
                                bytes.fromhex(paths[0].get("file_enc_key", "")))
    iv = tools.openssl_decrypt("-aes-256-cbc", master["master_key"], master["master_iv"],
                               bytes.fromhex(paths[0].get("file_enc_iv", "")))
    c.eq("record key and vector lengths", (len(key), len(iv)), (32, 16))
    enc = store.get("rec/ev-enc/source.ogg.enc")
    c.true("the encrypted record is stored", enc)
    c.true("no plain record is stored", store.get("rec/ev-enc/source.ogg") is None)
    if enc and len(key) == 32 and len(iv) == 16:
        plain = tools.openssl_decrypt("-aes-256-ofb", key.hex(), iv.hex(), enc)
        c.eq("the decrypted record starts an Ogg stream", plain[:4], b"OggS")
        info = tools.probe("decrypted.ogg", plain)
        c.true(f"ffprobe reads the decrypted record: {info}", info and info[0] == "opus" and info[3] >= 1.0)
        seconds = tools.opusdec("decrypted.ogg", plain)
        c.true(f"opusdec decodes the decrypted record: {seconds} s", seconds is not None and seconds >= 0.9)


def check_log(c, err):
    lines = []
    for raw in err.splitlines():
        try:
            lines.append(json.loads(raw))
        except ValueError:
            pass
    msgs = [(l.get("level"), l.get("msg", "")) for l in lines]
    dup = [m for lvl, m in msgs if lvl == "warn" and m.startswith("Method 'LaunchEvent' error")]
    c.eq("warn lines of the second launch", len(dup), 1)
    if dup:
        c.true("status text and <nil> response in " + dup[0], dup[0].startswith(
            "Method 'LaunchEvent' error,err='rpc error: code = AlreadyExists desc = event already exist', "
            "request='EventID:\"ev-py\" MixhallID:\"mix-py\"', response='<nil>', time='"))
    ok = [m for lvl, m in msgs if lvl == "info" and m.startswith("Method 'ConnectSFUDirect' success")]
    c.true("a success line with the response", ok and "response='MixhallUDPPort:" in ok[0])
    for label in ("StartRecordToFile", "StopRecordToFile", "StartSpeechRecord", "StopSpeechRecord"):
        c.true(f"a success line labelled {label}",
               any(lvl == "info" and m.startswith(f"Method '{label}' success") for lvl, m in msgs))
    c.true("the refused start logged with the called service's status text", any(
        lvl == "warn" and m.startswith("Method 'StartRecordToFile' error,err='start audio record: rpc error: "
                                       "code = Unavailable desc = records down'") for lvl, m in msgs))
    for label in ("SetEventLiveState", "SetRecordAudioLive", "StartRecordAudioToFile", "StopRecordAudioToFile"):
        c.true(f"no log line labelled {label}", not any(m.startswith(f"Method '{label}'") for _, m in msgs))
    c.true("ICE urls are logged", sum("turn:127.0.0.1:9" in m for _, m in msgs) == 2)
    c.true("ICE user names and credentials are not", "alice-user" not in err and "s3cr3t-credential" not in err)
    c.true("graceful down logged", ("info", "mixhall graceful down, sig = terminated") in msgs)
    c.true("the records' background work awaited", ("info", "records' background work finished") in msgs)
    for l in lines:
        for key in ("node_id", "service", "version", "timestamp", "level"):
            if key not in l:
                c.true(f"{key} in every line: {l}", False)
                return


if __name__ == "__main__":
    sys.exit(main())
