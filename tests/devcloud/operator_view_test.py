"""The local cloud's operator view: what the page shows of devices, group
files, syncs and recognition reports, seen in a real browser (headless
Chromium) while mirova_demo runs against the local cloud; and what the page
never does (write, answer other hosts, show secrets, serve other files)."""
import hashlib
import html.parser
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

SOURCE = os.environ["NORVA_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "support", "python"))
sys.path.insert(0, os.path.join(SOURCE, "devcloud"))
import operator_page  # noqa: E402
from cloud_client import ProgressLine  # noqa: E402
from local_cloud import BINARY, LocalCloud, wait_for  # noqa: E402
from operator_view import event_pictures  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
DEMO = os.path.join(BINARY, "sample", "mirova_demo")
FACE_EXAMPLE = os.path.join(BINARY, "examples", "face_own_connection")
FACES = os.path.join(SOURCE, "devcloud", "sample_faces")
PK = "viewProduct"
SECRET = "view-secret-5f1c0a9e77"



class Dom(html.parser.HTMLParser):
    """What a person reads on the page: its text, and its pictures with the
    text of the block (section or table row) they sit in."""

    def __init__(self, text):
        super().__init__()
        self.words, self.images, self.blocks, self.open = [], [], [], []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag in ("section", "tr"):
            self.open.append({"class": a.get("class", ""), "words": [], "images": [], "progress": []})
        if tag == "img":
            for b in self.open:
                b["images"].append(a.get("alt"))
            self.images.append((a.get("alt"), a.get("src")))
        if tag == "progress":
            for b in self.open:
                b["progress"].append(float(a.get("value")))

    def handle_endtag(self, tag):
        if tag in ("section", "tr") and self.open:
            self.blocks.append(self.open.pop())

    def handle_data(self, data):
        if data.strip():
            self.words.append(data.strip())
            for b in self.open:
                b["words"].append(data.strip())

    def text(self):
        return " ".join(self.words)

    def block(self, cls, containing):
        """Text, pictures and progress of the first block of that class whose text contains `containing`."""
        for b in self.blocks:
            text = " ".join(b["words"])
            if b["class"] == cls and containing in text:
                return text, b["images"], b["progress"]
        return None


def chromium(url, *mode):
    """Runs headless Chromium on a fresh profile; its output (the DOM for --dump-dom)."""
    profile = tempfile.mkdtemp(prefix="norva_chromium_")
    try:
        r = subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                            "--no-first-run", "--disable-background-networking", "--disable-component-update",
                            "--disable-sync", "--user-data-dir=" + profile, "--window-size=1100,1500"] +
                           list(mode) + [url], capture_output=True, text=True, timeout=60)
        return r.stdout
    finally:
        shutil.rmtree(profile, ignore_errors=True)


class PageRendering(unittest.TestCase):
    def test_text_from_devices_and_the_registry_is_escaped(self):
        evil = '<img src=x onerror="alert(1)">'
        snap = {"time": 0, "devices": [{
            "product_key": "<b>pk</b>", "device_name": "dn", "secret": "x", "signed_in": True, "since": 0,
            "sync": None, "groups": [{"group": evil, "store_id": "ab", "failed": [],
                                      "current": [{"faceId": evil, "userInfo": "</div><script>x()</script>",
                                                   "thumb": '/content/a"onload="x.png'}]}]}],
            "events": [{"time": 0, "device": "p/d", "kind": "event", "name": "<i>OnMatched</i>",
                        "details": operator_page.compact({"UserInfo": "<script>y()</script>"}),
                        "pictures": [{"store_id": "ab", "size": 3, "image": False, "preview": "<s>"}]}]}
        page = operator_page.render_page(snap)
        dom = Dom(page)
        self.assertNotIn("<script>x()", page)
        self.assertNotIn("<script>y()", page)
        self.assertNotIn("<img src=x", page)
        self.assertNotIn('"onload="', page)
        self.assertEqual(page.count("<script"), 1)  # the page's own /view.js
        for shown in (evil, "</div><script>x()</script>", "<b>pk</b>", "<i>OnMatched</i>", "3 bytes: <s>"):
            self.assertIn(shown, dom.text())

    def test_running_sync_shows_its_progress_and_a_finished_one_does_not(self):
        for sync, shown in [({"running": True, "rate": 40.0}, [40.0]), ({"running": False, "rate": 100.0}, []),
                            (None, []), ({"running": True, "rate": 250.0}, [100.0])]:
            with self.subTest(sync=sync):
                snap = {"time": 0, "events": [], "devices": [{
                    "product_key": "p", "device_name": "d", "secret": "x", "signed_in": True, "since": 0,
                    "sync": sync, "groups": []}]}
                self.assertEqual(Dom(operator_page.render_page(snap)).block("device", "p / d")[2], shown)

    def test_pictures_are_found_in_events_and_history_posts(self):
        a, b = "0123abcd" * 4, "ffee" * 8
        cases = [
            ({"StoreID": a, "UserPicID": "x"}, [a]),
            ({"FaceMatchedPicStorID": b, "StoreID": a}, [b, a]),
            ([{"identity": {}, "events": [{"OnMatched": {"value": {"FaceMatchedPicStorID": b}, "time": 1}}]}], [b]),
            ({"StoreID": "../../registry.json"}, []),
            ({"StoreID": 12}, []),
            ("text", []),
        ]
        for params, found in cases:
            with self.subTest(params=params):
                self.assertEqual(event_pictures(params), found)


class ProgressBarLine(unittest.TestCase):
    def test_the_bar_is_redrawn_in_place_only_when_it_changes_and_ends_with_a_newline(self):
        cases = [
            ([0, 0, 50, 100, 100], 3),
            ([100, 100], 1),
            ([], 0),
        ]
        for rates, drawn in cases:
            with self.subTest(rates=rates):
                out = io.StringIO()
                bar = ProgressLine(out, "progress ")
                for r in rates:
                    bar.draw(r)
                bar.end()
                text = out.getvalue()
                self.assertEqual(text.count("\r"), drawn)
                self.assertEqual(text.count("\n"), 1 if rates else 0)
                if rates:
                    self.assertTrue(text.endswith("] %6.2f %%\n" % rates[-1]), repr(text))
                    self.assertEqual(text.count("%6.2f %%" % rates[-1]), 1, repr(text))


def get(url, host=None, method="GET"):
    req = urllib.request.Request(url, method=method)
    if host:
        req.add_header("Host", host)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


class PageWhileTheDemoRuns(unittest.TestCase):
    """mirova_demo syncs the sample faces and reports; a second device (the
    own-connection example) is caught in the middle of a sync."""

    @classmethod
    def setUpClass(cls):
        cls.cloud = LocalCloud("norva_view_")
        cls.env = cls.cloud.env
        cls.url = cls.env["view_url"]
        cls.cloud.register(PK, "door-1", SECRET)
        home = os.path.join(cls.cloud.dir, "demo")
        for d in ("data", "log"):
            os.makedirs(os.path.join(home, d))
        cls.demo_out = os.path.join(home, "out")
        e = cls.env
        with open(cls.demo_out, "wb") as out:
            cls.demo = subprocess.Popen(
                [DEMO, PK, "door-1", SECRET, os.path.join(home, "data"), os.path.join(home, "log"),
                 "--mqtt-url", "localhost", "--public-instance", "0", "--mqtt-port", str(e["mqtts_port"]),
                 "--http2-host", "localhost", "--http2-port", str(e["h2_port"]), "--ca-file", e["ca_file"]],
                stdout=out, stderr=subprocess.STDOUT)
        cls.started = wait_for(lambda: b"mirova sdk init done." in open(cls.demo_out, "rb").read(), 60)

    @classmethod
    def tearDownClass(cls):
        for p in (cls.demo,):
            if p.poll() is None:
                p.kill()
                p.wait()
        cls.cloud.close()

    def setUp(self):
        self.assertTrue(self.started, open(self.demo_out, "rb").read()[-2000:])

    def device_block(self, name, ready):
        """The page as the browser shows it, once the device's block satisfies
        ready(text, images, progress): the view asks devices at most once a
        second and skips one that did not answer in time for a while."""
        seen = {}

        def look():
            seen["dom"] = Dom(chromium(self.url, "--dump-dom"))
            seen["block"] = seen["dom"].block("device", "%s / %s" % (PK, name))
            return seen["block"] is not None and ready(*seen["block"])
        wait_for(look, 45)
        self.assertIsNotNone(seen["block"], "no block for " + name)
        return seen["dom"], seen["block"]

    def test_1_the_page_is_read_only_on_loopback_and_serves_only_its_own(self):
        port = self.env["view_port"]
        out = subprocess.run(["ss", "-ltnH", "sport = :%d" % port], capture_output=True, text=True).stdout
        self.assertEqual([line.split()[3] for line in out.splitlines()], ["127.0.0.1:%d" % port])
        self.assertEqual(get(self.url)[0], 200)
        self.assertEqual(get(self.url.replace("127.0.0.1", "localhost"))[0], 200)
        cases = [(self.url, "POST", None, 405), (self.url, "GET", "attacker.example:%d" % port, 403),
                 (self.url + "content/../registry.json", "GET", None, 404),
                 (self.url + "content/%2e%2e/registry.json", "GET", None, 404),
                 (self.url + "content/../pki/ca.key", "GET", None, 404),
                 (self.url + "picture/" + "ab" * 16, "GET", None, 404)]
        for url, method, host, status in cases:
            with self.subTest(url=url, method=method, host=host):
                self.assertEqual(get(url, host, method)[0], status)

    def test_2_synced_faces_are_listed_with_their_thumbnails(self):
        r = self.cloud.cloudctl("sync", PK, "door-1", "lobby", FACES, timeout=90)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        faces = sorted(os.path.splitext(f)[0] for f in os.listdir(FACES) if f.endswith(".png"))
        dom, (text, images, progress) = self.device_block("door-1", lambda t, i, p: len(i) == len(faces))
        self.assertIn("signed in since", text)
        self.assertNotIn("not signed in", text)
        self.assertNotIn(SECRET, dom.text())
        self.assertIn("(%d characters)" % len(SECRET), text)
        self.assertEqual(sorted(images), ["face " + f for f in faces])
        self.assertIn("group lobby", text)
        self.assertIn("5 added, 0 failed", text)
        for f in faces:
            self.assertIn("user " + f, text)
        # Each thumbnail is the picture the cloud served for that face, and
        # the browser displayed it (a failed one is replaced by a note).
        self.assertNotIn("picture not available", dom.text())
        for alt, src in dom.images:
            status, body = get(self.url.rstrip("/") + src)
            with open(os.path.join(FACES, alt[len("face "):] + ".png"), "rb") as f:
                self.assertEqual((status, body), (200, f.read()), alt)
        self.assertEqual(progress, [])

    def test_3_a_running_sync_shows_its_progress(self):
        self.cloud.register(PK, "door-2", SECRET + "2")
        work = os.path.join(self.cloud.dir, "door-2")
        dirs = [os.path.join(work, d) for d in ("faces", "data", "log")]
        for d in dirs:
            os.makedirs(d)
        with open(os.path.join(work, "out"), "wb") as out:
            ex = subprocess.Popen([FACE_EXAMPLE, PK, "door-2", SECRET + "2", "localhost", str(self.env["mqtts_port"]),
                                   self.env["ca_file"], str(self.env["h2_port"])] + dirs,
                                  stdout=out, stderr=subprocess.STDOUT)
        try:
            self.assertTrue(wait_for(lambda: b"face SDK running" in open(os.path.join(work, "out"), "rb").read(), 30))
            # The second picture's download stalls, so the sync stays at half.
            job = os.path.join(self.env["content_dir"], "stalled")
            os.makedirs(job)
            adds = []
            for i, name in enumerate(["alice", "bob", "carol", "dave"]):
                shutil.copy(os.path.join(FACES, name + ".png"), job)
                with open(os.path.join(job, name + ".png"), "rb") as f:
                    md5 = hashlib.md5(f.read()).hexdigest()
                url = "%s/stalled/%s.png%s" % (self.env["content_url"], name, "?stall=100" if i == 2 else "")
                adds.append({"faceId": name, "faceMd5": md5, "userInfo": name, "clientTag": "t", "index": i,
                             "faceUrl": url})
            with open(os.path.join(job, "description.json"), "w") as f:
                json.dump({"groupId": "garage", "isCleanAll": 0, "addFaceInfos": adds, "deleteFaceInfos": []}, f)
            r = self.cloud.cloudctl("invoke", PK, "door-2", "SyncFacePictures",
                                    json.dumps({"FacePicURL": self.env["content_url"] + "/stalled/description.json"}))
            self.assertEqual(json.loads(r.stdout)["data"], {"SyncPicStatus": 0}, r.stdout + r.stderr)
            self.assertTrue(wait_for(lambda: b"added face bob" in open(os.path.join(work, "out"), "rb").read(), 30))
            r = self.cloud.cloudctl("invoke", PK, "door-2", "QuerySyncPicSchedule")
            rate = json.loads(r.stdout)["data"]["Rate"]
            self.assertEqual(rate, 75.0)  # the third of four faces is being added
            _, (text, images, progress) = self.device_block("door-2", lambda t, i, p: p == [75.0])
            self.assertIn("sync running", text)
            self.assertIn("75.0 %", text)
            self.assertEqual(progress, [75.0])
        finally:
            ex.kill()
            ex.wait()

    def test_4_recognition_reports_are_listed_with_their_pictures(self):
        # SIGINT makes the demo report its four test results once more
        # before it stops.
        self.demo.send_signal(signal.SIGINT)
        self.assertEqual(self.demo.wait(60), 0)

        def rows():
            return [b for b in Dom(get(self.url + "?part=main")[1].decode()).blocks if b["class"] == "event"]
        # Whole passes of four reports (the interrupted period's and the final one).
        self.assertTrue(wait_for(lambda: len(rows()) >= 4 and len(rows()) % 4 == 0, 30))
        screenshot = os.path.join(self.cloud.dir, "operator_view.png")
        chromium(self.url, "--screenshot=" + screenshot)
        if os.environ.get("NORVA_VIEW_SCREENSHOT"):
            shutil.copy(screenshot, os.environ["NORVA_VIEW_SCREENSHOT"])
        with open(screenshot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        dom = Dom(chromium(self.url, "--dump-dom"))
        newest = [" ".join(b["words"]) for b in dom.blocks if b["class"] == "event"][:4]
        # Newest first; the demo's test pictures are 7 bytes of text, shown as what they are.
        expected = [("history OnMatched", "7 bytes: case4"), ("history OnDetect", "7 bytes: case3"),
                    ("event OnMatched", "7 bytes: case2"), ("event OnDetect", "7 bytes: case1")]
        self.assertEqual(len(newest), 4)
        for row, (message, picture) in zip(newest, expected):
            with self.subTest(message=message):
                self.assertIn("%s/door-1 %s" % (PK, message), row)
                self.assertIn(picture, row)
        # Signed out now; its faces stay as last seen.
        text, images, _ = dom.block("device", "%s / door-1" % PK)
        self.assertIn("not signed in", text)
        self.assertIn("as last seen", text)
        self.assertEqual(len(images), 5)


if __name__ == "__main__":
    unittest.main(verbosity=2)
