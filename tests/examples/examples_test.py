"""The example programs against the local cloud: each does what its comment
says, visibly, and stops cleanly."""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["NORVA_SOURCE_DIR"], "tests", "support", "python"))
sys.path.insert(0, os.path.join(os.environ["NORVA_SOURCE_DIR"], "devcloud"))
from local_cloud import BINARY, CLOUDCTL, PY, SOURCE, LocalCloud, wait_for  # noqa: E402
from cloud_client import Cloud  # noqa: E402

EXAMPLES = os.path.join(BINARY, "examples")
FACES = os.path.join(SOURCE, "devcloud", "sample_faces")
PK = "exampleProduct"



class Example:
    """An example program running in the background, output to a file."""

    def __init__(self, workdir, name, *args):
        self.path = os.path.join(workdir, name + ".out")
        self.out = open(self.path, "wb")
        self.proc = subprocess.Popen([os.path.join(EXAMPLES, name)] + [str(a) for a in args],
                                     stdout=self.out, stderr=subprocess.STDOUT)

    def output(self):
        with open(self.path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_output(self, pattern, timeout=20):
        return wait_for(lambda: re.search(pattern, self.output(), re.M) is not None, timeout)

    def stop(self):
        """SIGINT, then the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()
        finally:
            self.out.close()


class ExamplesAgainstLocalCloud(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = LocalCloud("norva_examples_")
        cls.env = cls.cloud.env

    @classmethod
    def tearDownClass(cls):
        cls.cloud.close()

    def device(self, dn, port_key):
        """Registers a device of its own for one example; its first arguments."""
        secret = "secret-of-" + dn
        self.cloud.register(PK, dn, secret)
        return [PK, dn, secret, "localhost", self.env[port_key], self.env["ca_file"]]

    def start(self, name, *args):
        ex = Example(self.cloud.dir, name, *args)
        self.addCleanup(ex.stop)
        return ex

    def test_without_arguments_each_prints_its_usage_and_exits_2(self):
        for name in ("device_mqtt", "device_thing_model", "device_upload", "device_http", "face_own_connection"):
            with self.subTest(name=name):
                r = subprocess.run([os.path.join(EXAMPLES, name)], capture_output=True, text=True, timeout=10)
                self.assertEqual(r.returncode, 2)
                self.assertIn("usage: ", r.stderr)

    def test_device_mqtt_gets_its_qos_0_and_1_messages_back_and_again_after_a_broker_restart(self):
        ex = self.start("device_mqtt", *self.device("mqtt-dev", "mqtts_port"))
        self.assertTrue(ex.wait_output(r"^received qos 0 on /%s/mqtt-dev/user/update: \{\"n\":1\}$" % PK), ex.output())
        self.assertTrue(ex.wait_output(r"^received qos 1 on .*\{\"n\":2\}$"), ex.output())
        self.assertTrue(ex.wait_output(r"^puback packet id \d+$"), ex.output())
        self.cloud.restart_broker()
        self.assertTrue(ex.wait_output(r"^disconnected \(network\)$"), ex.output())
        self.assertTrue(ex.wait_output(r"^reconnected, subscribe again: \d+$"), ex.output())
        after = lambda: ex.output().split("reconnected", 1)[-1]  # noqa: E731
        self.assertTrue(wait_for(lambda: re.search(r"^received qos 1 on ", after(), re.M), 20), ex.output())
        self.assertEqual(ex.stop(), 0)
        self.assertTrue(ex.output().endswith("stopped\n"), ex.output()[-500:])

    def test_device_thing_model_posts_a_property_and_an_event_and_answers_a_service(self):
        posts = Cloud(self.env, ["/sys/%s/tm-dev/thing/event/+/post" % PK], name="examples-test")
        self.assertTrue(posts.start())
        self.addCleanup(posts.stop)
        ex = self.start("device_thing_model", *self.device("tm-dev", "mqtts_port"))
        prop = posts.take(lambda t, p: t.endswith("/thing/event/property/post"), 20)
        self.assertIsNotNone(prop, ex.output())
        self.assertEqual(json.loads(prop[1])["params"], {"LightSwitch": 1, "Brightness": 80})
        event = posts.take(lambda t, p: t.endswith("/thing/event/DoorOpened/post"), 20)
        self.assertIsNotNone(event, ex.output())
        self.assertEqual(json.loads(event[1])["params"], {"Door": "front", "ByFace": 1})

        r = self.cloud.cloudctl("invoke", PK, "tm-dev", "Echo", '{"text":"hi \\"there\\""}')
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        reply = json.loads(r.stdout)
        self.assertEqual((reply["code"], reply["data"]), (200, {"echo": {"text": 'hi "there"'}}))
        self.assertIn("service Echo called", ex.output())
        self.assertEqual(ex.stop(), 0)

    def test_device_upload_prints_the_store_id_the_cloud_keeps_the_file_under(self):
        path = os.path.join(self.cloud.dir, "upload.bin")
        data = os.urandom(300 * 1024 + 7)  # several pieces and HTTP/2 frames
        with open(path, "wb") as f:
            f.write(data)
        r = subprocess.run([os.path.join(EXAMPLES, "device_upload")] + [str(a) for a in self.device(
            "up-dev", "h2_port")] + [path], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr)
        store_id = re.search(r"^store id: ([0-9a-f]+)$", r.stdout, re.M).group(1)
        self.assertEqual(self.cloud.fetch(store_id), data)

    def test_device_http_authenticates_and_posts_once_and_a_wrong_secret_is_refused(self):
        args = self.device("http-dev", "content_port")
        r = subprocess.run([os.path.join(EXAMPLES, "device_http")] + [str(a) for a in args] + ['{"params":{"T":7}}'],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr)
        self.assertIn("auth: ok, token received", r.stdout)
        self.assertIn("status 200", r.stdout)
        body = json.loads(re.search(r"^body (.*)$", r.stdout, re.M).group(1))
        self.assertEqual(body["code"], 0)
        with open(os.path.join(self.env["logs"], "content_server.log")) as f:
            self.assertIn("device post %s/http-dev topic=/sys/%s/http-dev/thing/event/property/post bytes=18: "
                          '{"params":{"T":7}}' % (PK, PK), f.read())

        args[2] = "not-the-secret"
        r = subprocess.run([os.path.join(EXAMPLES, "device_http")] + [str(a) for a in args],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertIn("auth: failed", r.stdout)

    def test_face_own_connection_keeps_synced_faces_in_its_folder_and_refuses_unsafe_ids(self):
        work = os.path.join(self.cloud.dir, "face")
        dirs = [os.path.join(work, d) for d in ("faces", "data", "log")]
        for d in dirs:
            os.makedirs(d)
        ex = self.start("face_own_connection", *self.device("face-dev", "mqtts_port"), self.env["h2_port"], *dirs)
        self.assertTrue(ex.wait_output(r"^face SDK running as "), ex.output()[-3000:])

        r = subprocess.run([PY, CLOUDCTL, "--env", os.path.join(self.cloud.run, "env.json"), "sync", PK, "face-dev",
                            "lobby", FACES], capture_output=True, timeout=90)  # bytes: keep the CRs
        out = r.stdout.decode()
        self.assertEqual(r.returncode, 0, out + r.stderr.decode())
        # The progress bar is one line, redrawn, its final state drawn once
        # and ended with a newline.
        bar = [line for line in out.split("\n") if "progress" in line]
        self.assertEqual(len(bar), 1, out)
        self.assertEqual(bar[0].count("100.00 %"), 1, repr(bar[0]))
        self.assertTrue(bar[0].startswith("\rprogress ["), repr(bar[0]))
        names = sorted(f for f in os.listdir(FACES) if f.endswith(".png"))
        self.assertEqual(sorted(os.listdir(dirs[0])), ["face-" + n for n in names])
        for n in names:
            with open(os.path.join(FACES, n), "rb") as a, open(os.path.join(dirs[0], "face-" + n), "rb") as b:
                self.assertEqual(a.read(), b.read(), n)

        # A description naming a face id that is not a plain file name.
        job = os.path.join(self.env["content_dir"], "unsafe")
        os.makedirs(job)
        shutil.copy(os.path.join(FACES, names[0]), os.path.join(job, "p.png"))
        with open(os.path.join(job, "p.png"), "rb") as f:
            md5 = hashlib.md5(f.read()).hexdigest()
        url = self.env["content_url"] + "/unsafe/p.png"
        adds = [{"faceId": fid, "faceMd5": md5, "userInfo": "u", "clientTag": "t", "index": i, "faceUrl": url}
                for i, fid in enumerate(["../escaped", "frank"])]
        with open(os.path.join(job, "description.json"), "w") as f:
            json.dump({"groupId": "side", "isCleanAll": 0, "addFaceInfos": adds, "deleteFaceInfos": []}, f)
        with Cloud(self.env, name="examples-test") as cloud:
            reply = cloud.invoke(PK, "face-dev", "SyncFacePictures",
                                 {"FacePicURL": self.env["content_url"] + "/unsafe/description.json"})
            self.assertEqual(reply["data"], {"SyncPicStatus": 0})
            info = {}
            self.assertTrue(wait_for(lambda: info.update(cloud.invoke(
                PK, "face-dev", "QueryAddedUserInfo", {"GroupID": "side"}, 5) or {}) or
                info.get("data", {}).get("StoreID"), 30), info)
        tree = json.loads(self.cloud.fetch(info["data"]["StoreID"]))
        self.assertEqual([e["faceId"] for e in tree["failedFaceInfos"]], ["../escaped"])
        self.assertEqual([e["faceId"] for e in tree["currentFaceInfos"]], ["frank"])
        self.assertFalse(os.path.exists(os.path.join(work, "face-.png")))
        self.assertEqual(sorted(os.listdir(work)), ["data", "faces", "log"])
        self.assertIn("refused face '../escaped'", ex.output())

        self.assertEqual(ex.stop(), 0)
        self.assertTrue(ex.output().endswith("stopped\n"), ex.output()[-1000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
