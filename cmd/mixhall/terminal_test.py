#!/usr/bin/env python3
"""The server binary as the foreground job of a terminal (a pseudo-terminal), the way
scripts/run.sh leaves it: Ctrl-C typed on the terminal stops it, with the shutdown's line and
exit status 0. That SIGINT comes from the terminal's line discipline, that is from the kernel,
not from another process."""

import argparse
import os
import pty
import select
import signal
import sys
import tempfile
import time
import traceback

from grpc_e2e_test import PATIENCE, TAIL_LINES, PortRun, load_env

CTRL_C = b"\x03"


class Terminal:
    """The binary on the slave side of a new pseudo-terminal, in its foreground process group;
    everything it writes is read from the master side."""

    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            # As a shell starts a foreground job: default dispositions, nothing blocked.
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_SETMASK, [])
            try:
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.out = bytearray()
        self.status = None

    def text(self):
        return self.out.decode(errors="replace")

    def read_until(self, cond, timeout=PATIENCE):
        """Reads what the program writes until cond() holds, the terminal closes or time is up."""
        deadline = time.monotonic() + timeout
        while not cond():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.fd], [], [], min(left, 0.2))
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:  # EIO: the program's side of the terminal is closed
                chunk = b""
            if not chunk:
                return cond()
            self.out.extend(chunk)
        return True

    def type(self, data):
        os.write(self.fd, data)

    def wait(self, timeout=PATIENCE):
        """The exit status, -signal when a signal ended it, None while it still runs."""
        deadline = time.monotonic() + timeout
        while self.status is None:
            pid, st = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = os.waitstatus_to_exitcode(st)
            elif time.monotonic() > deadline:
                return None
            else:
                self.read_until(lambda: False, 0.05)
        return self.status

    def kill(self):
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            self.wait()
        os.close(self.fd)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--local-env", required=True)
    a = p.parse_args()

    ports = PortRun()
    grpc_port, http_port, pprof_port = ports.tcp_ports(3)
    with tempfile.TemporaryDirectory(prefix="mixhall-terminal-") as tmp:
        env = load_env(a.local_env)
        env.update({
            "PATH": "/usr/bin:/bin",
            "GRPC_PORT": str(grpc_port), "HTTP_PORT": str(http_port), "PPROF_PORT": str(pprof_port),
            "MIN_INTERNAL_UDP_PORT": str(ports.base), "MAX_INTERNAL_UDP_PORT": str(ports.base + PortRun.SPAN),
            "LOG_ENCODING": "json", "LOG_LEVEL": "info",
            "AUDIO_RECORDS_DIR_PATH": os.path.join(tmp, "records"),
            "SPEECH_RECORDS_DIR_PATH": os.path.join(tmp, "speech"),
        })
        term = Terminal([a.binary], env)
        failures = []
        try:
            if not term.read_until(lambda: "Start serve at" in term.text()):
                failures.append("the server did not start")
            else:
                term.type(CTRL_C)
                status = term.wait()
                if status != 0:
                    failures.append(f"exit status after Ctrl-C: {status} (None: still running)")
                else:
                    term.read_until(lambda: False)  # what is left on the terminal, until it closes
                if "mixhall graceful down, sig = interrupt" not in term.text():
                    failures.append("no shutdown line for the interrupt")
        except Exception:
            failures.append("the test stopped at an error:\n" + traceback.format_exc().rstrip())
        finally:
            term.kill()
        for f in failures:
            print("FAIL:", f)
        if failures:
            lines = term.text().splitlines()
            cut = f", its last {TAIL_LINES} of {len(lines)} lines" if len(lines) > TAIL_LINES else ""
            print(f"--- the server on the terminal{cut}:")
            print("\n".join(lines[-TAIL_LINES:]))
            return 1
        print("ok: Ctrl-C on the terminal stopped the server with status 0")
        return 0


if __name__ == "__main__":
    sys.exit(main())
