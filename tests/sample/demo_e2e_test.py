"""End to end: mirova_demo against the local cloud (broker with the device
plugin, HTTP/2 file endpoint, content server), driven like an operator."""
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.join(os.environ["NORVA_SOURCE_DIR"], "tests", "support", "python"))
from local_cloud import BINARY, SOURCE, LocalCloud, wait_for  # noqa: E402

DEMO = os.path.join(BINARY, "sample", "mirova_demo")
FACES = os.path.join(SOURCE, "devcloud", "sample_faces")
PK, DN = "e2eProduct", "e2e-device"
SANITIZED = "libasan" in subprocess.run(["ldd", DEMO], capture_output=True, text=True).stdout
# An ARM build run through an emulator: its resident memory is mostly the emulator's.
with open(DEMO, "rb") as _f:
    EMULATED = _f.read(20)[18:20] not in (b"\x3e\x00",)


class Demo:
    def __init__(self, cloud, secret, extra_env=None):
        self.home = os.path.join(cloud.dir, "device")
        self.data = os.path.join(self.home, "data")
        os.makedirs(self.data, exist_ok=True)
        os.makedirs(os.path.join(self.home, "log"), exist_ok=True)
        self.out_path = os.path.join(self.home, "mirova_demo.out")
        env = dict(os.environ)
        env.update(extra_env or {})
        e = cloud.env
        self.out_file = open(self.out_path, "wb")
        self.proc = subprocess.Popen(
            [DEMO, PK, DN, secret, self.data, os.path.join(self.home, "log"),
             "--mqtt-url", "localhost", "--public-instance", "0", "--mqtt-port", str(e["mqtts_port"]),
             "--http2-host", "localhost", "--http2-port", str(e["h2_port"]), "--ca-file", e["ca_file"]],
            stdout=self.out_file, stderr=subprocess.STDOUT, env=env)

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def count(self, text):
        return self.output().count(text)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out_file.close()


class Watcher:
    """The cloud's view of a device's upstream reports."""

    def __init__(self, env):
        self.lock = threading.Lock()
        self.messages = []
        self.client = mqtt.Client(client_id="e2e-watcher", protocol=mqtt.MQTTv311)
        self.client.username_pw_set(env["cloud_user"], env["cloud_password"])
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(
            [("/sys/%s/%s/thing/event/+/post" % (PK, DN), 1),
             ("/sys/%s/%s/thing/event/property/history/post" % (PK, DN), 1)])
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", int(env["mqtt_port"]))
        self.client.loop_start()

    def _on_message(self, client, userdata, msg):
        with self.lock:
            self.messages.append((msg.topic, json.loads(msg.payload)))

    def events(self, name):
        with self.lock:
            return [p for t, p in self.messages if t.endswith("/thing/event/%s/post" % name)]

    def history(self):
        with self.lock:
            return [p for t, p in self.messages if t.endswith("/history/post")]

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def listening_addresses(pid):
    """Local addresses of the TCP listeners and bound UDP sockets of pid."""
    out = subprocess.run(["ss", "-ltunpH"], capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        if "pid=%d," % pid in line:
            found.append(line.split()[4])
    return found


class DemoAgainstLocalCloud(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = LocalCloud("norva_e2e_")
        cls.secret = "e2e-secret-0123456789"
        cls.cloud.register(PK, DN, cls.secret)
        cls.watcher = Watcher(cls.cloud.env)
        cls.demo = Demo(cls.cloud, cls.secret)
        cls.started = wait_for(lambda: "mirova sdk init done." in cls.demo.output(), 60)

    @classmethod
    def tearDownClass(cls):
        cls.demo.stop()
        cls.watcher.close()
        cls.cloud.close()

    def setUp(self):
        self.assertTrue(self.started, self.demo.output()[-3000:])

    def test_1_device_signs_in_and_listens_nowhere(self):
        with open(os.path.join(self.cloud.run, "logs", "mosquitto.log")) as f:
            self.assertIn("devcloud: device %s/%s signed in" % (PK, DN), f.read())
        self.assertIn("mqtt_event_handler_adapter VEXA_MQTTEVT_CONNECT", self.demo.output())
        self.assertEqual(listening_addresses(self.demo.proc.pid), [])
        for pid in self.cloud.pids():
            addresses = listening_addresses(pid)
            self.assertTrue(addresses, "pid %d listens nowhere" % pid)
            for a in addresses:
                self.assertTrue(a.startswith("127.0.0.1:"), "pid %d listens on %s" % (pid, a))

    def test_1_secret_is_masked_on_the_console_and_in_the_log_files(self):
        out = self.demo.output()
        self.assertIn("args: %s %s e2e-... " % (PK, DN), out)
        self.assertNotIn(self.secret, out)
        logs = []
        for folder, _, files in os.walk(os.path.join(self.demo.home, "log")):
            logs += [os.path.join(folder, f) for f in files]
        self.assertTrue(logs)
        for path in logs:
            with open(path, "rb") as f:
                self.assertNotIn(self.secret.encode(), f.read(), path)

    def test_2_sync_adds_every_face_and_uploads_the_group_file(self):
        r = self.cloud.cloudctl("sync", PK, DN, "lobby", FACES, timeout=90)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        out = self.demo.output()
        faces = sorted(os.path.splitext(f)[0] for f in os.listdir(FACES) if f.endswith(".png"))
        for face in faces:
            self.assertEqual(out.count("add face to local database: %s\n" % face), 1, face)
        store_id = re.search(r'"StoreID": "([0-9a-f]+)"', r.stdout).group(1)
        uploaded = self.cloud.fetch(store_id)
        with open(os.path.join(self.demo.data, "s_lobby"), "rb") as f:
            on_disk = f.read()
        self.assertEqual(uploaded, on_disk)
        tree = json.loads(on_disk)
        self.assertEqual(sorted(e["faceId"] for e in tree["currentFaceInfos"]), faces)
        self.assertEqual(tree["failedFaceInfos"], [])

    def test_3_reports_reach_the_cloud_as_events_and_history_posts(self):
        self.assertTrue(wait_for(lambda: len(self.watcher.history()) >= 2 and
                                 len(self.watcher.events("OnDetect")) >= 1 and
                                 len(self.watcher.events("OnMatched")) >= 1, 45),
                        self.demo.output()[-3000:])
        detect = self.watcher.events("OnDetect")[0]
        self.assertEqual(self.cloud.fetch(detect["params"]["StoreID"]), b"case1\0\0")
        matched = self.watcher.events("OnMatched")[0]["params"]
        self.assertEqual(matched["UserPicID"], "bafz6wh040b4task")
        self.assertEqual(self.cloud.fetch(matched["FaceMatchedPicStorID"]), b"case2\0\0")
        history = self.watcher.history()[:2]
        names = []
        for post in history:
            self.assertEqual(post["method"], "thing.event.property.history.post")
            self.assertEqual(post["params"][0]["identity"], {"productKey": PK, "deviceName": DN})
            (name, value), = post["params"][0]["events"][0].items()
            self.assertEqual(value["time"], 1626871517000)
            names.append(name)
        self.assertEqual(names, ["OnDetect", "OnMatched"])
        # The values carry the uploaded pictures of cases 3 and 4.
        detected = history[0]["params"][0]["events"][0]["OnDetect"]["value"]
        self.assertEqual(self.cloud.fetch(detected["StoreID"]), b"case3\0\0")
        matched = history[1]["params"][0]["events"][0]["OnMatched"]["value"]
        self.assertEqual(matched["UserPicID"], "bafz6wh040b4task")
        self.assertEqual(self.cloud.fetch(matched["FaceMatchedPicStorID"]), b"case4\0\0")

    def test_4_survives_a_broker_restart(self):
        before = self.demo.count("VEXA_MQTTEVT_RECONNECT")
        self.cloud.restart_broker()
        self.assertTrue(wait_for(lambda: self.demo.count("VEXA_MQTTEVT_RECONNECT") > before, 30),
                        self.demo.output()[-3000:])
        r = self.cloud.cloudctl("invoke", PK, DN, "QuerySyncPicSchedule")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(json.loads(r.stdout)["code"], 200)

    def test_5_sigint_ends_with_status_0_after_a_final_pass(self):
        history_before = len(self.watcher.history())
        self.demo.proc.send_signal(signal.SIGINT)
        time.sleep(0.2)
        self.demo.proc.send_signal(signal.SIGINT)  # a second one changes nothing
        self.assertEqual(self.demo.proc.wait(30), 0)
        out = self.demo.output()
        # Complete passes of the four reports (the interrupted period's and
        # the final one) between the catch and the teardown.
        tail = out[out.index("catch the signal SIGINT 2"):out.index("adapter mode destroy.")]
        counts = [len(re.findall(r"\b%s\r\n" % line, tail)) for line in
                  ("realtime_ret 0", "match_realtime_ret 0", "none_realtime_ret 0", "match_none_realtime 0")]
        self.assertGreaterEqual(counts[0], 1)
        self.assertEqual(len(set(counts)), 1, counts)
        self.assertTrue(wait_for(lambda: len(self.watcher.history()) >= history_before + 2, 10))
        times = sorted({list(p["params"][0]["events"][0].values())[0]["time"] for p in self.watcher.history()})
        self.assertEqual(times[:2], [1626871517000, 1626871522000])


class DemoWithBadCredentials(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = LocalCloud("norva_e2e_")
        cls.cloud.register(PK, DN, "the-right-secret")

    @classmethod
    def tearDownClass(cls):
        cls.cloud.close()

    def test_is_refused_and_retries_without_growing(self):
        demo = Demo(self.cloud, "a-wrong-secret")
        try:
            retry = "init failed, retry 3s later."
            self.assertTrue(wait_for(lambda: demo.count(retry) >= 2, 30), demo.output()[-2000:])

            def sample():
                with open("/proc/%d/status" % demo.proc.pid) as f:
                    st = dict(l.split(":", 1) for l in f if ":" in l)
                return int(st["Threads"]), int(st["VmRSS"].split()[0])
            threads0, rss0 = sample()
            self.assertTrue(wait_for(lambda: demo.count(retry) >= 7, 60), demo.output()[-2000:])
            threads1, rss1 = sample()
            self.assertEqual(threads1, threads0)
            if not SANITIZED and not EMULATED:
                self.assertLess(rss1 - rss0, 512, "RSS grew from %d to %d KiB" % (rss0, rss1))
            # (A sanitizer build's allocator keeps freed memory; there the
            # leak check at exit, which fails the exit status, does the job.)
            with open(os.path.join(self.cloud.run, "logs", "mosquitto.log")) as f:
                self.assertIn("devcloud: refused sign-in of user '%s&%s'" % (DN, PK), f.read())
            self.assertNotIn("mirova sdk init done.", demo.output())
            # SIGINT while the start-up still retries ends the program cleanly.
            demo.proc.send_signal(signal.SIGINT)
            self.assertEqual(demo.proc.wait(15), 0)
        finally:
            demo.stop()


class CommandLine(unittest.TestCase):
    def run_demo(self, *args):
        return subprocess.run([DEMO] + list(args), capture_output=True, text=True, timeout=10)

    def test_too_few_arguments_print_the_usage_and_exit_2(self):
        r = self.run_demo("pk", "dn", "secret", "/tmp")
        self.assertEqual(r.returncode, 2)
        self.assertIn("please run like this: ./mirova_demo a1ZkVmRwQ3x pellaTest4", r.stdout)

    def test_bad_options_print_the_usage_and_a_reason_and_exit_2(self):
        cases = [(["--bogus"], "unknown option"), (["--mqtt-port", "70000"], "--mqtt-port"),
                 (["--public-instance", "2"], "--public-instance"), (["--ca-file"], "needs a value"),
                 (["--ca-file", "/nonexistent/ca.pem"], "cannot read")]
        for extra, reason in cases:
            with self.subTest(extra=extra):
                r = self.run_demo("pk", "dn", "secret", "/tmp", "/tmp", *extra)
                self.assertEqual(r.returncode, 2)
                self.assertIn("please run like this", r.stdout)
                self.assertIn(reason, r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
