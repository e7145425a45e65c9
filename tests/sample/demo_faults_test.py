"""Faults around a sync, for the whole program: mirova_demo against the local
cloud while the file endpoint goes away, while it is stopped or killed in
the middle of adds and deletes, and with a data folder that is full, shared
with the logs on one small file system, or read-only.

The person callbacks of mirova_demo print every face the host applied
("add face to local database: <id>", "del face from local database: <id>");
replayed in order they give the faces on the device, which the group file
(and the copy the cloud holds) must list exactly.
"""
import hashlib
import http.server
import json
import os
import random
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["NORVA_SOURCE_DIR"], "tests", "support", "python"))
sys.path.insert(0, os.path.join(os.environ["NORVA_SOURCE_DIR"], "devcloud"))
from local_cloud import BINARY, PY, SOURCE, LocalCloud, wait_for  # noqa: E402
from cloud_client import Cloud  # noqa: E402

DEMO = os.path.join(BINARY, "sample", "mirova_demo")
PICTURE = os.path.join(SOURCE, "devcloud", "sample_faces", "alice.png")
PK, DN, SECRET = "faultProduct", "fault-device", "fault-secret-0123456789"
GROUP = "lobby"
APPLIED = re.compile(r"(add|del) face (?:to|from) local database: (\S+)")


def can_make_mounts():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    r = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs /mnt"],
                       capture_output=True)
    return r.returncode == 0


def replay(outputs):
    """The faces on the device after the callbacks printed in `outputs`."""
    faces = set()
    for out in outputs:
        for kind, face in APPLIED.findall(out):
            if kind == "add":
                faces.add(face)
            else:
                faces.discard(face)
    return faces


def group_tree(raw):
    """The parsed group file, or None when it is not one."""
    if raw is None:
        return None
    try:
        tree = json.loads(raw)
    except ValueError:
        return None
    if not isinstance(tree, dict) or not isinstance(tree.get("currentFaceInfos"), list) \
            or not isinstance(tree.get("failedFaceInfos"), list):
        return None
    return tree


def listed(raw):
    return {e["faceId"] for e in group_tree(raw)["currentFaceInfos"]}


class SlowPictures:
    """An HTTPS server handing out the face picture after a pause, as a
    device's face engine would take its time: a sync then lasts long enough
    to be interrupted."""

    def __init__(self, cloud, body, pause):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                time.sleep(pause)
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # a device killed mid-download

        self.server = Server(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        pki = os.path.join(cloud.run, "pki")
        ctx.load_cert_chain(os.path.join(pki, "server.crt"), os.path.join(pki, "server.key"))
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.url = "https://localhost:%d/face.png" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class FileEndpoint:
    """The HTTP/2 file endpoint on a port of its own, stopped and started
    again by the test; it stores into the local cloud's store folder."""

    def __init__(self, cloud):
        self.cloud = cloud
        self.port = 0
        self.proc = None
        self.log = open(os.path.join(cloud.dir, "faults_h2.log"), "ab")

    def start(self):
        pki = os.path.join(self.cloud.run, "pki")
        env = self.cloud.env
        self.proc = subprocess.Popen(
            [PY, os.path.join(SOURCE, "devcloud", "h2_file_endpoint.py"), "--host", "127.0.0.1",
             "--port", str(self.port), "--cert", os.path.join(pki, "server.crt"),
             "--key", os.path.join(pki, "server.key"), "--registry", env["registry"],
             "--store", env["store_dir"]], stdout=subprocess.PIPE, stderr=self.log)
        line = self.proc.stdout.readline().decode()
        m = re.search(r"ready port=(\d+)", line)
        assert m, "file endpoint did not start: %r" % line
        self.port = int(m.group(1))

    def stop(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc.stdout.close()
            self.proc = None

    def close(self):
        self.stop()
        self.log.close()


class Demo:
    """One run of mirova_demo on a device folder. With `mounts`, it runs in
    a mount namespace of its own, after that shell script prepared it (the
    test sees that namespace through /proc/<pid>/root)."""

    runs = 0

    def __init__(self, case, home, data=None, log=None, mounts=None):
        Demo.runs += 1
        self.home, self.data = home, data or os.path.join(home, "data")
        log = log or os.path.join(home, "log")
        self.mounted = mounts is not None
        if not self.mounted:
            os.makedirs(self.data, exist_ok=True)
            os.makedirs(log, exist_ok=True)
        self.out_path = os.path.join(home, "run%d.out" % Demo.runs)
        env = case.cloud.env
        argv = [DEMO, PK, DN, SECRET, self.data, log, "--mqtt-url", "localhost", "--public-instance", "0",
                "--mqtt-port", str(env["mqtts_port"]), "--http2-host", "localhost",
                "--http2-port", str(case.h2.port), "--ca-file", env["ca_file"]]
        if self.mounted:
            argv = ["unshare", "-m", "sh", "-ec", mounts + '\nexec "$@"', "sh"] + argv
        self.out_file = open(self.out_path, "wb")
        self.proc = subprocess.Popen(argv, stdout=self.out_file, stderr=subprocess.STDOUT)

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def started(self, timeout=40):
        return wait_for(lambda: "mirova sdk init done." in self.output() or self.proc.poll() is not None,
                        timeout) and self.proc.poll() is None

    def path(self, name):
        """A file of the data folder as the program sees it."""
        base = "/proc/%d/root" % self.proc.pid if self.mounted else ""
        return base + os.path.join(self.data, name)

    def read(self, name):
        try:
            with open(self.path(name), "rb") as f:
                return f.read()
        except OSError:
            return None

    def applied_count(self):
        return len(APPLIED.findall(self.output()))

    def stop(self, sig=signal.SIGINT, timeout=45):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out_file.close()
        return self.proc.returncode


class Faults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = LocalCloud("norva_faults_")
        cls.cloud.register(PK, DN, SECRET)
        cls.h2 = FileEndpoint(cls.cloud)
        cls.h2.start()
        cls.ops = Cloud(cls.cloud.env, name="faults")
        cls.ops.__enter__()
        folder = os.path.join(cls.cloud.env["content_dir"], "faults")
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(PICTURE, os.path.join(folder, "face.png"))
        with open(PICTURE, "rb") as f:
            cls.md5 = hashlib.md5(f.read()).hexdigest()
        cls.picture_url = cls.cloud.env["content_url"] + "/faults/face.png"
        with open(PICTURE, "rb") as f:
            cls.slow = SlowPictures(cls.cloud, f.read(), 0.04)
        cls.descriptions = 0

    @classmethod
    def tearDownClass(cls):
        cls.ops.__exit__(None, None, None)
        cls.slow.close()
        cls.h2.close()
        cls.cloud.close()

    def setUp(self):
        if self.h2.proc is None:
            self.h2.start()
        self.demos = []

    def tearDown(self):
        for d in self.demos:
            d.stop(signal.SIGKILL)

    def home(self):
        return tempfile.mkdtemp(prefix="device_", dir=self.cloud.dir)

    def demo(self, home, **kw):
        d = Demo(self, home, **kw)
        self.demos.append(d)
        self.assertTrue(d.started(), d.output()[-3000:])
        return d

    def invoke(self, service, params=None, timeout=10):
        reply = self.ops.invoke(PK, DN, service, params or {}, timeout)
        return (reply or {}).get("data", {})

    def sync(self, adds=(), deletes=(), slow=False):
        """Starts a sync of the group; the description lists the faces. A
        slow one hands out pictures at about 100 a second."""
        type(self).descriptions += 1
        name = "faults/desc%d.json" % type(self).descriptions
        face = lambda i: {"faceId": "f%03d" % i, "faceMd5": self.md5, "userInfo": "user %d" % i}
        description = {"groupId": GROUP, "isCleanAll": 0,
                       "addFaceInfos": [dict(face(i), faceUrl=self.slow.url if slow else self.picture_url)
                                        for i in adds],
                       "deleteFaceInfos": [face(i) for i in deletes]}
        with open(os.path.join(self.cloud.env["content_dir"], name), "w") as f:
            json.dump(description, f)
        url = self.cloud.env["content_url"] + "/" + name
        self.assertEqual(self.invoke("SyncFacePictures", {"FacePicURL": url}), {"SyncPicStatus": 0})

    def idle(self, timeout=60):
        return wait_for(lambda: self.invoke("QueryAddedUserInfo", {"GroupID": GROUP}, 3)
                        .get("SyncPicStatus") == 0, timeout, step=0.3)

    def store_id(self):
        return self.invoke("QueryAddedUserInfo", {"GroupID": GROUP}).get("StoreID", "")

    def stored(self, store_id):
        with open(os.path.join(self.cloud.env["store_dir"], store_id), "rb") as f:
            return f.read()

    def assert_cloud_holds(self, demo, timeout=30):
        """The group's StoreID names a copy of the group file on the device."""
        self.assertTrue(wait_for(lambda: self.store_id() != "", timeout, step=0.3), demo.output()[-3000:])
        self.assertEqual(self.stored(self.store_id()), demo.read("s_" + GROUP))

    def assert_applied_are_listed(self, demo, runs):
        raw = demo.read("s_" + GROUP)
        self.assertIsNotNone(group_tree(raw), raw)
        self.assertEqual(listed(raw), replay(r.output() for r in runs))
        self.assert_cloud_holds(demo)

    # --- the file endpoint goes away -------------------------------------

    def test_starts_and_syncs_without_the_file_endpoint_and_uploads_once_it_is_back(self):
        home = self.home()
        first = self.demo(home)
        self.sync(adds=range(20))
        self.assertTrue(self.idle())
        first.stop()
        self.h2.stop()
        d = self.demo(home)
        self.assertEqual(self.store_id(), "")
        self.sync(adds=range(20, 40))
        self.assertTrue(self.idle())
        # Synced, but the new file is not up: no store id claims it is.
        self.assertEqual(self.store_id(), "")
        self.h2.start()
        self.assert_applied_are_listed(d, [first, d])
        self.assertEqual(listed(d.read("s_" + GROUP)), {"f%03d" % i for i in range(40)})

    def test_file_endpoint_lost_during_a_sync_gets_the_file_once_it_is_back(self):
        d = self.demo(self.home())
        self.sync(adds=range(200))
        self.assertTrue(wait_for(lambda: d.applied_count() >= 20, 30))
        self.h2.stop()
        self.assertTrue(self.idle())
        self.assertEqual(self.store_id(), "")
        self.h2.start()
        self.assert_applied_are_listed(d, [d])

    # --- stopped in the middle ---------------------------------------------

    def test_a_stop_in_the_middle_of_adds_or_deletes_keeps_what_the_host_applied(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            for phase in ("adds", "deletes"):
                with self.subTest(signal=sig.name, phase=phase):
                    home = self.home()
                    runs = [self.demo(home)]
                    if phase == "deletes":
                        self.sync(adds=range(300))
                        self.assertTrue(self.idle())
                        # Deletes go first; slow adds keep the job running after them.
                        self.sync(deletes=range(300), adds=range(300, 400), slow=True)
                    else:
                        self.sync(adds=range(300), slow=True)
                    before = runs[0].applied_count()
                    self.assertTrue(wait_for(lambda: runs[0].applied_count() >= before + 30, 30))
                    self.assertEqual(runs[0].stop(sig), 0, runs[0].output()[-3000:])
                    self.assertIn("catch the signal", runs[0].output())
                    runs.append(self.demo(home))
                    self.assert_applied_are_listed(runs[1], runs)
                    runs[1].stop()

    def test_killed_at_any_moment_the_next_start_and_sync_complete(self):
        rng = random.Random(7)
        home = self.home()
        for round_ in range(4):
            d = self.demo(home)
            self.sync(adds=range(200), slow=True)
            time.sleep(rng.uniform(0.0, 2.0))  # a random moment of the sync
            d.stop(signal.SIGKILL)
            raw = d.read("s_" + GROUP)
            # Old or new, never a broken file.
            self.assertTrue(raw is None or group_tree(raw) is not None, "round %d: %r" % (round_, raw))
        d = self.demo(home)
        self.sync(adds=range(200))
        self.assertTrue(self.idle())
        self.assertEqual(listed(d.read("s_" + GROUP)), {"f%03d" % i for i in range(200)})
        self.assert_cloud_holds(d)

    # --- a small, full or read-only data folder ----------------------------

    def tmpfs(self, root, old, fill_kb=0, read_only=False, data="data"):
        """Script preparing a 200 KiB file system at root with the group
        file `old`, filled but for some room, or read-only."""
        lines = ["mount -t tmpfs -o size=200k tmpfs %s" % root, "mkdir -p %s/%s" % (root, data),
                 "printf '%%s' '%s' > %s/%s/s_%s" % (old, root, data, GROUP)]
        if fill_kb:
            lines.append("head -c %d /dev/zero > %s/filler || true" % (fill_kb * 1024, root))
        if read_only:
            lines.append("mount -o remount,ro %s" % root)
        return "\n".join(lines)

    OLD = '{"failedFaceInfos":[],"addFaceInfos":[],"currentFaceInfos":[{"faceId":"old","faceMd5":"m"}],' \
          '"groupId":"lobby","isCleanAll":"","isCleanAllGroup":""}'

    def run_on_tmpfs(self, **kw):
        """Starts the program on a prepared small file system, runs a sync
        of 300 faces there; the program and its data folder."""
        if not can_make_mounts():
            self.skipTest("needs root and unshare for a private tmpfs")
        home = self.home()
        root = os.path.join(home, "fs")
        os.makedirs(root)
        shared_logs = kw.pop("shared_logs", False)
        log = os.path.join(root, "log") if shared_logs else os.path.join(home, "log")
        os.makedirs(os.path.join(home, "log"), exist_ok=True)
        script = self.tmpfs(root, self.OLD, **kw) + ("\nmkdir -p %s" % log if shared_logs else "")
        d = self.demo(home, data=os.path.join(root, "data"), log=log, mounts=script)
        self.assertEqual(self.stored(self.store_id()), self.OLD.encode())
        self.sync(adds=range(300))
        self.assertTrue(self.idle(), d.output()[-3000:])
        return d

    def assert_survived_with_an_honest_store_id(self, d):
        self.assertIsNone(d.proc.poll())
        self.assertEqual(self.invoke("QuerySyncPicSchedule").keys(), {"Rate"})
        raw = d.read("s_" + GROUP)
        self.assertIsNotNone(group_tree(raw), raw)
        sid = self.store_id()
        if sid:
            self.assertEqual(self.stored(sid), raw)

    def test_full_data_folder_keeps_the_old_group_file_and_the_program_running(self):
        d = self.run_on_tmpfs(fill_kb=190)
        self.assert_survived_with_an_honest_store_id(d)

    def test_read_only_data_folder_keeps_the_old_group_file_and_the_program_running(self):
        d = self.run_on_tmpfs(read_only=True)
        self.assertEqual(d.read("s_" + GROUP), self.OLD.encode())
        self.assert_survived_with_an_honest_store_id(d)

    def test_a_sync_whose_group_file_cannot_be_saved_is_not_reported_complete(self):
        for kw in ({"fill_kb": 190}, {"read_only": True}):
            with self.subTest(**kw):
                d = self.run_on_tmpfs(**kw)
                self.assertLess(self.invoke("QuerySyncPicSchedule")["Rate"], 100.0)
                d.stop()

    def test_logs_on_the_data_folders_file_system_leave_room_for_the_group_file(self):
        d = self.run_on_tmpfs(shared_logs=True)
        # By now the logs of the first sync have had their chance to take the space.
        self.sync(deletes=range(100))
        self.assertTrue(self.idle())
        raw = d.read("s_" + GROUP)
        self.assertIsNotNone(group_tree(raw), raw)
        self.assertEqual(listed(raw), replay([d.output()]) | {"old"})
        self.assert_cloud_holds(d)


if __name__ == "__main__":
    unittest.main(verbosity=2)
