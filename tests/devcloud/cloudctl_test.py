"""The local cloud's operator tool: which devices it registers, and syncs of
face folders with names that need escaping in a URL, against mirova_demo."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ["NORVA_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "support", "python"))
from local_cloud import BINARY, CLOUDCTL, PY, LocalCloud, wait_for  # noqa: E402

DEMO = os.path.join(BINARY, "sample", "mirova_demo")
FACES = os.path.join(SOURCE, "devcloud", "sample_faces")
PK = "ctlProduct"
SECRET = "ctl-secret-3a9d61"


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Register(unittest.TestCase):
    """register only edits the registry file, so a bare env file will do."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="norva_cloudctl_")
        self.registry = os.path.join(self.dir, "registry.json")
        with open(self.registry, "w") as f:
            json.dump({"cloud": {"username": "cloud", "password": "x"}, "devices": []}, f)
        self.env = os.path.join(self.dir, "env.json")
        with open(self.env, "w") as f:
            json.dump({"registry": self.registry}, f)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def register(self, pk, dn, secret):
        return subprocess.run([PY, CLOUDCTL, "--env", self.env, "register", pk, dn, secret],
                              capture_output=True, text=True, timeout=30)

    def devices(self):
        with open(self.registry) as f:
            return [(d["product_key"], d["device_name"], d["device_secret"]) for d in json.load(f)["devices"]]

    def test_names_that_break_topics_or_the_sign_in_and_empty_secrets_are_refused(self):
        cases = [
            ("a/b", "dev", "s", "product key"), ("pk", "a/b", "s", "device name"),
            ("p+k", "dev", "s", "product key"), ("pk", "d+", "s", "device name"),
            ("pk#", "dev", "s", "product key"), ("pk", "#", "s", "device name"),
            ("pk", "d&n", "s", "device name"), ("p|k", "dev", "s", "product key"),
            ("pk", "line\nbreak", "s", "device name"), ("p\x7fk", "dev", "s", "product key"),
            ("pk\t", "dev", "s", "product key"),
            ("", "dev", "s", "product key"), ("pk", "", "s", "device name"),
            ("k" * 65, "dev", "s", "product key"), ("pk", "\u00eb" * 33, "s", "device name"),
            ("pk", "dev", "", "device secret"), ("pk", "dev", "s" * 257, "device secret"),
        ]
        for pk, dn, secret, named in cases:
            with self.subTest(pk=pk, dn=dn, secret=secret[:8]):
                r = self.register(pk, dn, secret)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn(named, r.stderr)
                self.assertEqual(self.devices(), [])

    def test_unusual_but_usable_names_are_registered(self):
        for pk, dn, secret in [("pk.1", "door-\u00eb_2", "s"), ("k" * 64, "d" * 64, "x" * 256),
                               ("p k", "d:n@x", "secret with blanks")]:
            with self.subTest(pk=pk, dn=dn):
                r = self.register(pk, dn, secret)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn((pk, dn, secret), self.devices())


class SyncUnusualNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = LocalCloud("norva_cloudctl_")
        cls.env = cls.cloud.env
        cls.cloud.register(PK, "door", SECRET)
        home = os.path.join(cls.cloud.dir, "demo")
        for d in ("data", "log"):
            os.makedirs(os.path.join(home, d))
        cls.data = os.path.join(home, "data")
        cls.demo_out = os.path.join(home, "out")
        e = cls.env
        with open(cls.demo_out, "wb") as out:
            cls.demo = subprocess.Popen(
                [DEMO, PK, "door", SECRET, cls.data, os.path.join(home, "log"),
                 "--mqtt-url", "localhost", "--public-instance", "0", "--mqtt-port", str(e["mqtts_port"]),
                 "--http2-host", "localhost", "--http2-port", str(e["h2_port"]), "--ca-file", e["ca_file"]],
                stdout=out, stderr=subprocess.STDOUT)
        cls.started = wait_for(lambda: b"mirova sdk init done." in read(cls.demo_out), 60)

    @classmethod
    def tearDownClass(cls):
        if cls.demo.poll() is None:
            cls.demo.kill()
            cls.demo.wait()
        cls.cloud.close()

    def setUp(self):
        self.assertTrue(self.started, read(self.demo_out)[-2000:])

    def output(self):
        return read(self.demo_out).decode("utf-8", "replace")

    def faces(self, names):
        folder = tempfile.mkdtemp(dir=self.cloud.dir)
        samples = sorted(f for f in os.listdir(FACES) if f.endswith(".png"))
        for name, sample in zip(names, samples):
            shutil.copy(os.path.join(FACES, sample), os.path.join(folder, name))
        return folder

    def test_every_face_reaches_the_device_whatever_the_file_and_group_names(self):
        names = ["a b#c.png", "zo\u00eb.png", "100%.png", "q?x=1&y.png", "plain.png"]
        folder = self.faces(names)
        for group in ["g<svg>", "caf\u00e9 #1", "50%off?"]:
            with self.subTest(group=group):
                r = self.cloud.cloudctl("sync", PK, "door", group, folder, timeout=120)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("5 of 5 faces added", r.stdout)
                with open(os.path.join(self.data, "s_" + group), encoding="utf-8") as f:
                    tree = json.load(f)
                self.assertEqual(sorted(e["faceId"] for e in tree["currentFaceInfos"]),
                                 sorted(os.path.splitext(n)[0] for n in names))
                self.assertEqual(tree["failedFaceInfos"], [])
        out = self.output()
        for n in names:
            self.assertTrue("add face to local database: %s\n" % os.path.splitext(n)[0] in out, n)

    def test_a_sync_the_device_refuses_is_reported_without_waiting_for_the_time_out(self):
        folder = self.faces(["p.png"])
        self.cloud.register(PK, "offline", SECRET)
        cases = [("door", "a/b", "without a new group file"), ("door", "x..y", "without a new group file"),
                 ("door", "", "without a new group file"), ("offline", "lobby", "not signed in")]
        for device, group, said in cases:
            with self.subTest(device=device, group=group):
                start = time.monotonic()
                r = self.cloud.cloudctl("sync", PK, device, group, folder, "--timeout", "100", timeout=120)
                elapsed = time.monotonic() - start
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(said, r.stdout)
                self.assertLess(elapsed, 50, r.stdout)
        self.assertTrue("sync face pic groupId is not allowed: a/b" in self.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
