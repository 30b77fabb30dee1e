#!/usr/bin/env python3
"""Checks that Python's gRPC tooling reads the schemas: generates the modules, imports them,
checks the stubs' method paths and serves one call over 127.0.0.1.

Exits 77 (skipped) when the interpreter lacks grpcio or protobuf."""

import argparse
import importlib
import os
import subprocess
import sys

SKIP = 77

EXPECTED_SERVICES = {
    "proto.MixHall": 24,
    "quillet.Quillet": 8,
    "marlo.Events": 1,
    "kms.KmsService": 1,
    "mediacontroller.mediacontroller": 1,
}


class RecordingChannel:
    """Stands in for a channel and records the paths the generated stubs bind."""

    def __init__(self):
        self.paths = []

    def unary_unary(self, path, request_serializer=None, response_deserializer=None, **_):
        self.paths.append(path)
        return lambda *a, **k: None

    def __getattr__(self, name):
        raise AssertionError(f"only unary methods expected, stub asked for {name}")


def module_name(schema, suffix):
    return schema[: -len(".proto")].replace("/", ".") + suffix


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--protoc", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--include", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("schemas", nargs="+")
    args = parser.parse_args()

    try:
        import grpc  # noqa: F401
        import google.protobuf  # noqa: F401
    except ImportError as exc:
        print(f"skipped: {exc}")
        return SKIP

    os.makedirs(args.out, exist_ok=True)
    subprocess.run(
        [args.protoc, "-I", args.root, "-I", args.include, f"--python_out={args.out}",
         f"--grpc_python_out={args.out}", f"--plugin=protoc-gen-grpc_python={args.plugin}"]
        + args.schemas,
        check=True, timeout=60)
    sys.path.insert(0, args.out)

    failures = []
    seen_services = {}
    for schema in args.schemas:
        pb2 = importlib.import_module(module_name(schema, "_pb2"))
        grpc_mod = importlib.import_module(module_name(schema, "_pb2_grpc"))
        for service in pb2.DESCRIPTOR.services_by_name.values():
            channel = RecordingChannel()
            getattr(grpc_mod, service.name + "Stub")(channel)
            expected = [f"/{service.full_name}/{m.name}" for m in service.methods]
            if channel.paths != expected:
                failures.append(f"{service.full_name}: stub paths {channel.paths} != {expected}")
            seen_services[service.full_name] = len(channel.paths)

    if seen_services != EXPECTED_SERVICES:
        failures.append(f"services {seen_services} != {EXPECTED_SERVICES}")

    mixhall_pb2 = importlib.import_module("mixhall.mixhall_pb2")
    if len(mixhall_pb2.DESCRIPTOR.message_types_by_name) != 41:
        failures.append("mixhall.proto must hold 41 messages")
    if mixhall_pb2.CodecsEnum.Value("G711_PCMA") != 3:
        failures.append("G711_PCMA must be 3")

    req = mixhall_pb2.AttachSpeakerReq(SpeakerID="s", MixedTrackSSRC=0xFFFFFFFF, AudioCodec=2)
    req.ProxyInfo.ServiceID = "p"
    back = mixhall_pb2.AttachSpeakerReq.FromString(req.SerializeToString())
    if back != req:
        failures.append("AttachSpeakerReq does not round-trip")

    failures += serve_one_call()

    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else f"{len(failures)} failure(s)")
    return 1 if failures else 0


def serve_one_call():
    from concurrent import futures

    import grpc

    mixhall_pb2 = importlib.import_module("mixhall.mixhall_pb2")
    mixhall_pb2_grpc = importlib.import_module("mixhall.mixhall_pb2_grpc")

    class Servicer(mixhall_pb2_grpc.MixHallServicer):
        def ConnectSFUDirect(self, request, context):
            return mixhall_pb2.ConnectSFUDirectResp(MixhallUDPPort=len(request.SfuID))

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
    mixhall_pb2_grpc.add_MixHallServicer_to_server(Servicer(), server)
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    try:
        with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
            stub = mixhall_pb2_grpc.MixHallStub(channel)
            resp = stub.ConnectSFUDirect(mixhall_pb2.ConnectSFUDirectReq(SfuID="sfu-1"), timeout=10)
            if resp.MixhallUDPPort != 5:
                return [f"ConnectSFUDirect answered {resp.MixhallUDPPort}"]
            try:
                stub.HealthCheckMixhall(mixhall_pb2.HealthCheckReq(), timeout=10)
                return ["unimplemented method answered OK"]
            except grpc.RpcError as err:
                if err.code() != grpc.StatusCode.UNIMPLEMENTED:
                    return [f"unimplemented method answered {err.code()}"]
    finally:
        server.stop(None)
    return []


if __name__ == "__main__":
    sys.exit(main())
