"""The fault proxy (tests/support/fault_proxy.py) as a child process, for python tests."""
import json
import os
import socket
import subprocess
import time

_SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fault_proxy.py")


class FaultProxy:
    def __init__(self, target_port, delay_ms=0, rate=0, extra=()):
        args = ["/usr/bin/python3", _SCRIPT, "--target", "127.0.0.1:%d" % target_port,
                "--delay-ms", str(delay_ms), "--rate", str(rate)] + list(extra)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        words = self.proc.stdout.readline().split()
        if len(words) != 3 or words[0] != "READY":
            self.proc.kill()
            raise RuntimeError("fault proxy did not start")
        self.port, control = int(words[1]), int(words[2])
        self._ctl = socket.create_connection(("127.0.0.1", control))
        self._rd = self._ctl.makefile("r")

    def command(self, line):
        """Sends one control command; returns the reply line ("ok ..." or "err ...")."""
        self._ctl.sendall((line + "\n").encode())
        return self._rd.readline().rstrip("\n")

    def stats(self):
        return json.loads(self.command("stats")[3:])

    def wait_active(self, n, timeout=15.0):
        """Waits until exactly n connections are open through the proxy."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.stats()["active"] == n:
                return True
            time.sleep(0.01)
        return False

    def close(self):
        if self.proc.poll() is None:
            self._ctl.close()
            self.proc.terminate()
            self.proc.wait(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
