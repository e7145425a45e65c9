"""The local cloud (devcloud/cloud.sh) in a temporary folder, for python tests.

NORVA_SOURCE_DIR and NORVA_BINARY_DIR name the source and build trees;
NORVA_KEEP_TMP=1 keeps the folder after close()."""
import json
import os
import shutil
import subprocess
import tempfile
import time

SOURCE = os.environ["NORVA_SOURCE_DIR"]
BINARY = os.environ["NORVA_BINARY_DIR"]
CLOUD_SH = os.path.join(SOURCE, "devcloud", "cloud.sh")
CLOUDCTL = os.path.join(SOURCE, "devcloud", "cloudctl")
PY = "/usr/bin/python3"


class LocalCloud:
    def __init__(self, prefix="norva_cloud_"):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.run = os.path.join(self.dir, "cloud")
        subprocess.run(["bash", CLOUD_SH, "up", self.run, BINARY], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.run, "env.json")) as f:
            self.env = json.load(f)

    def cloudctl(self, *args, timeout=60):
        return subprocess.run([PY, CLOUDCTL, "--env", os.path.join(self.run, "env.json")] + list(args),
                              capture_output=True, text=True, timeout=timeout)

    def register(self, pk, dn, secret):
        r = self.cloudctl("register", pk, dn, secret)
        assert r.returncode == 0, r.stderr

    def fetch(self, store_id):
        """A stored upload, read back through the file endpoint."""
        r = subprocess.run([PY, CLOUDCTL, "--env", os.path.join(self.run, "env.json"), "fetch", store_id],
                           capture_output=True, timeout=30)
        assert r.returncode == 0, r.stderr
        return r.stdout

    def restart_broker(self):
        subprocess.run(["bash", CLOUD_SH, "restart-broker", self.run], check=True)

    def pids(self):
        out = []
        for name in ("broker", "h2", "content"):
            with open(os.path.join(self.run, name + ".pid")) as f:
                out.append(int(f.read()))
        return out

    def close(self):
        subprocess.run(["bash", CLOUD_SH, "down", self.run])
        if not os.environ.get("NORVA_KEEP_TMP"):
            shutil.rmtree(self.dir, ignore_errors=True)


def wait_for(cond, timeout, step=0.05):
    """Polls cond until it is true or timeout seconds passed; its last value."""
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()
