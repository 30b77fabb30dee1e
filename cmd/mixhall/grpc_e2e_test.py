#!/usr/bin/env python3
"""Drives the served gRPC interface of the real server binary with Python's grpcio over
127.0.0.1: every call's success path and documented error statuses, a conference with one
speaker streaming G.711 over the direct UDP link, the log lines, and /metrics checked by
promtool.

Exits 77 (skipped) when the interpreter lacks grpcio or protobuf."""

import argparse
import importlib
import json
import math
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
PATIENCE = 30.0  # seconds; a wait whose condition holds ends at once


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PortRun:
    """A run of 20 UDP ports below the kernel's ephemeral range, claimed by binding the port
    just past it, the way the C++ tests claim theirs, so parallel tests never share one."""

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
        start = (os.getpid() * 7919) % slots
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


class Checks:
    def __init__(self):
        self.failures = []

    def eq(self, what, got, want):
        if got != want:
            self.failures.append(f"{what}: got {got!r}, want {want!r}")

    def true(self, what, cond):
        if not cond:
            self.failures.append(what)


def main():
    p = argparse.ArgumentParser()
    for a in ("binary", "protoc", "plugin", "root", "include", "out", "local-env", "promtool"):
        p.add_argument("--" + a, required=True)
    args = p.parse_args()
    try:
        import grpc
        import google.protobuf  # noqa: F401
    except ImportError as exc:
        print(f"skipped: {exc}")
        return SKIP

    os.makedirs(args.out, exist_ok=True)
    schemas = ["dmz_proxy/dmz_proxy.proto", "signalling/signalling.proto", "mixhall/mixhall.proto"]
    subprocess.run([args.protoc, "-I", args.root, "-I", args.include, f"--python_out={args.out}",
                    f"--grpc_python_out={args.out}", f"--plugin=protoc-gen-grpc_python={args.plugin}"] + schemas,
                   check=True, timeout=60)
    sys.path.insert(0, args.out)
    pb = importlib.import_module("mixhall.mixhall_pb2")
    pb_grpc = importlib.import_module("mixhall.mixhall_pb2_grpc")

    ports = PortRun()
    env = load_env(args.local_env)
    env.update({
        "PATH": "/usr/bin:/bin",
        "GRPC_PORT": str(free_tcp_port()), "HTTP_PORT": str(free_tcp_port()), "PPROF_PORT": str(free_tcp_port()),
        "MIN_INTERNAL_UDP_PORT": str(ports.base), "MAX_INTERNAL_UDP_PORT": str(ports.base + PortRun.SPAN),
        "LOG_ENCODING": "json", "LOG_LEVEL": "info", "IS_USE_RNNOISE": "false",
    })
    c = Checks()
    with tempfile.TemporaryDirectory(prefix="mixhall-e2e-") as tmp:
        env["AUDIO_RECORDS_DIR_PATH"] = os.path.join(tmp, "records")
        env["SPEECH_RECORDS_DIR_PATH"] = os.path.join(tmp, "speech")
        err_path = os.path.join(tmp, "stderr")
        with open(err_path, "w") as err_file, open(os.path.join(tmp, "stdout"), "w") as out_file:
            proc = subprocess.Popen([args.binary], env=env, stdout=out_file, stderr=err_file,
                                    stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + PATIENCE
            while "Start serve at" not in open(err_path).read():
                if proc.poll() is not None or time.monotonic() > deadline:
                    print(open(err_path).read())
                    print("FAIL: the server did not start")
                    return 1
                time.sleep(0.01)
            with grpc.insecure_channel(f"127.0.0.1:{env['GRPC_PORT']}") as channel:
                drive(c, grpc, pb, pb_grpc.MixHallStub(channel), env, args.promtool)
            proc.send_signal(signal.SIGTERM)
            c.eq("exit status after SIGTERM", proc.wait(timeout=PATIENCE), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        check_log(c, open(err_path).read())

    for f in c.failures:
        print("FAIL:", f)
    print("ok" if not c.failures else f"{len(c.failures)} failure(s)")
    return 1 if c.failures else 0


def drive(c, grpc, pb, stub, env, promtool):
    def call(name, req):
        """(code name, message, response) of one call."""
        try:
            return "OK", "", getattr(stub, name)(req, timeout=PATIENCE)
        except grpc.RpcError as e:
            return e.code().name, e.details(), None

    def expect(name, req, code, message=None):
        got, msg, resp = call(name, req)
        c.eq(f"{name} code", got, code)
        if message is not None:
            c.eq(f"{name} message", msg, message)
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
           int(env["MIN_INTERNAL_UDP_PORT"]) <= hub_port < int(env["MAX_INTERNAL_UDP_PORT"]))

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

    # sp-1 speaks a 440 Hz tone for 2.5 s in real time; sp-2 hears it in the chunks.
    received = 0
    seq, ts, phase = 0, 0, 0.0
    start = time.monotonic()
    for i in range(125):
        payload = bytearray()
        for _ in range(160):
            payload.append(ulaw(int(8000 * math.sin(phase))))
            phase += 2 * math.pi * 440 / 8000
        header = struct.pack("!BBHII", 0x80, 0, seq & 0xFFFF, ts & 0xFFFFFFFF, 5001)
        sfu.sendto(header + bytes(payload), ("127.0.0.1", hub_port))
        seq, ts = seq + 1, ts + 160
        while time.monotonic() < start + (i + 1) * 0.02:
            try:
                # The mixes leave from a socket of their own, not from the port the SFU sends to.
                data, _ = sfu.recvfrom(4096)
                received += len(data) > 13
            except socket.timeout:
                pass
    c.true(f"the listener got the mix in chunks ({received} datagrams)", received >= 50)

    resp = expect("SetEventLiveState", pb.SetEventLiveStateReq(EventID=E), "OK")
    c.eq("SetEventLiveState MixhallID", resp.MixhallID if resp else None, "mix-py")

    # The WebRTC calls: nobody speaks; offers that are no session descriptions are refused.
    resp = expect("GetActiveVoiceDetect", pb.GetActiveVoiceDetectReq(EventID=E), "OK")
    c.eq("GetActiveVoiceDetect while nobody speaks", (resp.SpeakerID, resp.IsVoicePresented) if resp else None,
         ("", False))
    expect("ConnectSFUPC", pb.ConnectSFUPCReq(EventID=E, SfuID="sfu-2", SDP="x"), "INTERNAL")
    ice = pb.IceServers(urls=["turn:127.0.0.1:9"], username="alice-user", credential="s3cr3t-credential")
    # No media controller is configured here: the offer is made, then cannot be relayed.
    expect("RequestConnectAnotherMixhalls", pb.RequestConnectAnotherMixhallsReq(
        EventID=E, MixhallIDs=["other"], IceServersForOfferer=[ice]), "INTERNAL")
    expect("ConnectAnotherMixhall", pb.ConnectAnotherMixhallReq(
        EventID=E, FromMixhallID="other", ToMixhallID="mix-py", Offer="offer", IceServersForAnswerer=[ice]),
        "INTERNAL")
    for name, req in (("StopRecordAudioToFile", pb.StopRecordAudioToFileRequest(EventID=E)),
                      ("SetRecordAudioLive", pb.SetRecordAudioLiveRequest(EventID=E)),
                      ("StartSpeechRecord", pb.StartSpeechRecordRequest(EventID=E, S3BasePath="b"))):
        expect(name, req, "UNIMPLEMENTED")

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
        expect(name, req, "UNKNOWN", "event not exist")
    expect("SetRecordAudioLive", pb.SetRecordAudioLiveRequest(EventID="missing"), "NOT_FOUND", "event not exist")

    # The metrics while the conference runs.
    text = urllib.request.urlopen(f"http://127.0.0.1:{env['HTTP_PORT']}/metrics", timeout=PATIENCE).read().decode()
    for family in ("mixhall_request_processing_time_ms", "mixhall_events_count", "mixhall_mic_online",
                   "mixhall_processing_latency_us", "mixhall_jitter_delay_ms"):
        c.true(f"/metrics lists {family}", f"# TYPE {family} " in text)
    c.true("two LaunchEvent calls timed",
           f'mixhall_request_processing_time_ms_count{{request="LaunchEvent"}} 2' in text)
    c.true("the speakers counted", f'mixhall_events_count{{event_id="{E}",organization="local"}} 2' in text)
    # 0: clean; 3: only lint remarks, which the service's fixed family names draw.
    check = subprocess.run([promtool, "check", "metrics"], input=text.encode(), capture_output=True, timeout=60)
    remarks = (check.stdout.decode() + check.stderr.decode()).splitlines()
    c.true(f"promtool check metrics status {check.returncode}", check.returncode in (0, 3))
    fixed = ("mixhall_request_processing_time_ms", "mixhall_events_count", "mixhall_processing_latency_us",
             "mixhall_jitter_delay_ms", "mixhall_interconnect_count", "mixhall_mic_online",
             "grpc_server_panic_recovery_count")
    for r in remarks:
        c.true("only lint remarks on the fixed names: " + r, r.split(" ")[0] in fixed and "error" not in r)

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
        expect(name, req, "NOT_FOUND", "event not exist")
    sfu.close()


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
    c.true("no log line for SetEventLiveState",
           not any(m.startswith("Method 'SetEventLiveState'") for _, m in msgs))
    c.true("ICE urls are logged", sum("turn:127.0.0.1:9" in m for _, m in msgs) == 2)
    c.true("ICE user names and credentials are not", "alice-user" not in err and "s3cr3t-credential" not in err)
    c.true("graceful down logged", ("info", "mixhall graceful down, sig = terminated") in msgs)
    for l in lines:
        for key in ("node_id", "service", "version", "timestamp", "level"):
            if key not in l:
                c.true(f"{key} in every line: {l}", False)
                return


if __name__ == "__main__":
    sys.exit(main())
