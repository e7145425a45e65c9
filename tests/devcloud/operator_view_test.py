"""The local cloud's operator view: what the page shows of devices, group
files, syncs and recognition reports, seen in a real browser (headless
Chromium) while mirova_demo runs against the local cloud; and what the page
never does (write, answer other hosts, show secrets, serve other files)."""
import hashlib
import hmac
import html.parser
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

import paho.mqtt.client as mqtt
from PIL import Image

SOURCE = os.environ["NORVA_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "support", "python"))
sys.path.insert(0, os.path.join(SOURCE, "devcloud"))
import operator_page  # noqa: E402
from cloud_client import ProgressLine  # noqa: E402
from local_cloud import BINARY, LocalCloud, wait_for  # noqa: E402
from operator_view import THUMB, OperatorView, event_pictures, thumbnail  # noqa: E402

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
        self.href = None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag in ("section", "tr"):
            self.open.append({"class": a.get("class", ""), "words": [], "images": [], "progress": []})
        if tag == "a":
            self.href = a.get("href")
        if tag == "img":
            for b in self.open:
                b["images"].append(a.get("alt"))
            self.images.append((a.get("alt"), a.get("src"), self.href))
        if tag == "progress":
            for b in self.open:
                b["progress"].append(float(a.get("value")))

    def handle_endtag(self, tag):
        if tag == "a":
            self.href = None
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


def picture(kind, size, noise=True):
    """A picture of that size in that format; noisy ones do not shrink much
    when compressed (blocks of 4 pixels keep them quick to make)."""
    if noise:
        small = Image.effect_noise((max(1, size[0] // 4), max(1, size[1] // 4)), 60).convert("RGB")
        img = small.resize(size, Image.NEAREST)
    else:
        img = Image.new("RGB", size, (200, 120, 40))
    out = io.BytesIO()
    img.save(out, kind)
    return out.getvalue()


def png_claiming(width, height):
    """A PNG whose header claims a size its data does not hold."""
    import struct
    import zlib

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"\0" * 1000)) + chunk(b"IEND", b""))


class Thumbnails(unittest.TestCase):
    def test_large_pictures_are_scaled_down_and_small_ones_kept(self):
        for kind, size in [("PNG", (900, 700)), ("JPEG", (1600, 1200)), ("BMP", (120, 90)), ("GIF", (800, 200)),
                           ("PNG", (3000, 40))]:
            with self.subTest(kind=kind, size=size):
                data = picture(kind, size)
                thumb, mime = thumbnail(data)
                self.assertIn(mime, ("image/png", "image/jpeg"))
                with Image.open(io.BytesIO(thumb)) as img:
                    self.assertLessEqual(max(img.size), THUMB)
                    self.assertEqual(img.format.lower(), mime.split("/")[1])
                    # The shape is kept.
                    self.assertAlmostEqual(img.size[0] / img.size[1], size[0] / size[1], delta=size[0] / size[1] / 4)
                self.assertLess(len(thumb), len(data))
        small = picture("PNG", (96, 96), noise=False)
        self.assertEqual(thumbnail(small), (small, "image/png"))

    def test_a_photo_taken_on_its_side_is_turned_as_the_camera_said(self):
        exif = Image.Exif()
        exif[0x0112] = 6  # orientation: turn 90 degrees clockwise to show
        out = io.BytesIO()
        Image.new("RGB", (800, 400), (10, 20, 30)).save(out, "JPEG", exif=exif.tobytes())
        thumb, _ = thumbnail(out.getvalue())
        with Image.open(io.BytesIO(thumb)) as img:
            self.assertEqual(img.size, (THUMB // 2, THUMB))

    def test_what_cannot_be_scaled_gets_a_small_placeholder(self):
        big = picture("PNG", (400, 400))
        for name, data in [("text", b"case1\0\0"), ("empty", b""), ("cut PNG", big[:len(big) // 3]),
                           ("cut JPEG", picture("JPEG", (800, 600))[:200]),
                           ("PNG claiming 100000 x 100000 pixels", png_claiming(100000, 100000))]:
            with self.subTest(name=name):
                thumb, mime = thumbnail(data)
                self.assertEqual(mime, "image/png")
                with Image.open(io.BytesIO(thumb)) as img:
                    self.assertLessEqual(max(img.size), THUMB)
                self.assertLess(len(thumb), 2048)


class SlowCloud:
    """The cloud side as the view uses it: services answer at once until
    `slow` is set, then each call waits for `release`."""

    def __init__(self):
        self.slow, self.release, self.calling = threading.Event(), threading.Event(), threading.Event()

    def invoke(self, pk, dn, service, params, timeout=10.0):
        if self.slow.is_set():
            self.calling.set()
            self.release.wait(30)
        return {"code": 200, "data": {"Rate": 0.0}}

    def drain(self, predicate):
        return []


class ViewWhileADeviceIsSlow(unittest.TestCase):
    def test_page_loads_and_pictures_do_not_wait_for_a_device_call(self):
        tmp = tempfile.mkdtemp(prefix="norva_view_unit_")
        self.addCleanup(shutil.rmtree, tmp, True)
        env = {"registry": os.path.join(tmp, "registry.json"), "online": os.path.join(tmp, "online.json"),
               "content_dir": os.path.join(tmp, "content"), "store_dir": os.path.join(tmp, "store")}
        with open(env["registry"], "w") as f:
            json.dump({"devices": [{"product_key": "p", "device_name": "d", "device_secret": "s"}]}, f)
        with open(env["online"], "w") as f:
            json.dump({"signed_in": [{"product_key": "p", "device_name": "d", "since": time.time()}]}, f)
        cloud = SlowCloud()
        self.addCleanup(cloud.release.set)
        view = OperatorView(env, cloud, refresh=0.1)
        first = view.snapshot()
        self.assertTrue(first["devices"][0]["answers"])
        cloud.slow.set()
        # A refresh gets stuck in a device call; the page and its pictures
        # are served meanwhile.
        got = []

        def load():
            got.append(view.snapshot())
            got.append(view.known_file("ab" * 16))
        time.sleep(0.2)  # past the refresh interval
        threading.Thread(target=load, daemon=True).start()
        self.assertTrue(cloud.calling.wait(10))
        loader = threading.Thread(target=load, daemon=True)
        loader.start()
        loader.join(10)
        self.assertFalse(loader.is_alive())
        self.assertFalse(cloud.release.is_set())
        self.assertEqual([d["device_name"] for d in got[-2]["devices"]], ["d"])
        self.assertIsNone(got[-1])
        stuck = got[-2]["time"]
        cloud.release.set()
        self.assertTrue(wait_for(lambda: view.snapshot()["time"] > stuck, 10))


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


def read(path):
    with open(path, "rb") as f:
        return f.read()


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
                 (self.url + "picture/" + "ab" * 16, "GET", None, 404),
                 (self.url + "thumb/content/../registry.json", "GET", None, 404),
                 (self.url + "thumb/content/%2e%2e/pki/ca.key", "GET", None, 404),
                 (self.url + "thumb/picture/" + "ab" * 16, "GET", None, 404)]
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
        for alt, src, href in dom.images:
            with open(os.path.join(FACES, alt[len("face "):] + ".png"), "rb") as f:
                picture = f.read()
            # The pictures are small already: each is its own thumbnail.
            self.assertEqual(get(self.url.rstrip("/") + src), (200, picture), alt)
            self.assertEqual(get(self.url.rstrip("/") + href), (200, picture), alt)
        self.assertEqual(progress, [])

    def test_2a_large_pictures_are_shown_as_scaled_thumbnails_linked_to_the_full_picture(self):
        folder = os.path.join(self.cloud.dir, "large")
        os.makedirs(folder)
        originals = {"wide": picture("PNG", (900, 600)), "photo": picture("JPEG", (1600, 1200))}
        for name, data in originals.items():
            with open(os.path.join(folder, name + (".png" if name == "wide" else ".jpg")), "wb") as f:
                f.write(data)
        r = self.cloud.cloudctl("sync", PK, "door-1", "hall", folder, timeout=90)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        dom, (text, images, _) = self.device_block("door-1", lambda t, i, p: "face photo" in i and "face wide" in i)
        self.assertIn("group hall", text)
        self.assertNotIn("picture not available", dom.text())
        for alt, src, href in dom.images:
            name = alt[len("face "):]
            if name not in originals:
                continue
            with self.subTest(face=name):
                status, thumb = get(self.url.rstrip("/") + src)
                self.assertEqual(status, 200)
                with Image.open(io.BytesIO(thumb)) as img:
                    self.assertLessEqual(max(img.size), THUMB)
                self.assertLess(len(thumb) * 4, len(originals[name]))
                self.assertEqual(get(self.url.rstrip("/") + href), (200, originals[name]))

    def test_2b_a_device_away_since_before_the_page_was_loaded_shows_the_groups_it_uploaded(self):
        self.cloud.register(PK, "door-3", SECRET + "3")
        home = os.path.join(self.cloud.dir, "door-3")
        data, log = os.path.join(home, "data"), os.path.join(home, "log")
        os.makedirs(data)
        os.makedirs(log)
        faces = [{"userInfo": "u", "faceId": f, "clientTag": "t", "index": i, "faceMd5": "%032x" % i}
                 for i, f in enumerate(["ann", "ben"])]
        with open(os.path.join(data, "s_attic"), "w") as f:
            json.dump({"failedFaceInfos": faces[1:], "addFaceInfos": [], "currentFaceInfos": faces[:1],
                       "groupId": "attic", "isCleanAll": "", "isCleanAllGroup": ""}, f, separators=(",", ":"))
        e = self.env
        out = os.path.join(home, "out")
        with open(out, "wb") as o:
            demo = subprocess.Popen(
                [DEMO, PK, "door-3", SECRET + "3", data, log, "--mqtt-url", "localhost", "--public-instance", "0",
                 "--mqtt-port", str(e["mqtts_port"]), "--http2-host", "localhost", "--http2-port", str(e["h2_port"]),
                 "--ca-file", e["ca_file"]], stdout=o, stderr=subprocess.STDOUT)
        try:
            # It uploads its group files while it starts, then goes away
            # before any page was loaded.
            self.assertTrue(wait_for(lambda: b"mirova sdk init done." in read(out), 60), read(out)[-2000:])
        finally:
            demo.kill()
            demo.wait()
        self.assertTrue(wait_for(lambda: ("viewProduct", "door-3") not in [
            (d["product_key"], d["device_name"]) for d in json.loads(read(e["online"])).get("signed_in", [])], 30))
        # The view learns of the sign-out on its own refresh, a moment later.
        _, (text, _, _) = self.device_block("door-3", lambda t, i, p: "group attic" in t and "not signed in" in t)
        self.assertIn("not signed in", text)
        self.assertIn("1 added, 1 failed, as last seen", text)
        self.assertIn("ann", text)
        self.assertIn("ben", text)

    def test_2c_an_event_with_thousands_of_unknown_pictures_keeps_page_loads_fast(self):
        secret = SECRET + "b"
        self.cloud.register(PK, "burst", secret)
        stamp = "1700000000000"
        client_id = "%s.burst|timestamp=%s,_v=sdk-c-4.1.0,securemode=2,signmethod=hmacsha256|" % (PK, stamp)
        text = "clientId%s.burstdeviceNameburstproductKey%stimestamp%s" % (PK, PK, stamp)
        device = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv311)
        device.username_pw_set("burst&" + PK, hmac.new(secret.encode(), text.encode(), hashlib.sha256).hexdigest().upper())
        device.connect("127.0.0.1", self.env["mqtt_port"])
        device.loop_start()
        try:
            ids = [hashlib.md5(b"%d" % i).hexdigest() for i in range(3000)]
            payload = {"id": "1", "version": "1.0", "params": {"Faces": [{"StoreID": i} for i in ids]}}
            device.publish("/sys/%s/burst/thing/event/OnBurst/post" % PK, json.dumps(payload), qos=1).wait_for_publish()

            def burst_row():
                rows = [b for b in Dom(get(self.url + "?part=main")[1].decode()).blocks
                        if b["class"] == "event" and "burst" in " ".join(b["words"])]
                return rows[0] if rows else None
            self.assertTrue(wait_for(lambda: burst_row() is not None, 60))
            row = " ".join(burst_row()["words"])
            self.assertEqual(row.count("not readable"), 8, row[-500:])
            self.assertIn("and 2992 more", row)
            for _ in range(3):
                time.sleep(1.2)  # past the refresh interval: each load starts a refresh
                for path in ("", "?part=main", "picture/" + ids[0]):
                    start = time.monotonic()
                    status, _ = get(self.url + path)
                    self.assertLess(time.monotonic() - start, 1.0, path)
                    self.assertEqual(status, 404 if path.startswith("picture/") else 200)
        finally:
            device.disconnect()
            device.loop_stop()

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
            self.assertIn("sync of group garage running", text)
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

        def door_1(blocks):
            return [b for b in blocks if b["class"] == "event" and "%s/door-1" % PK in " ".join(b["words"])]

        def rows():
            return door_1(Dom(get(self.url + "?part=main")[1].decode()).blocks)
        # Whole passes of four reports (the interrupted period's and the final one).
        self.assertTrue(wait_for(lambda: len(rows()) >= 4 and len(rows()) % 4 == 0, 30))
        screenshot = os.path.join(self.cloud.dir, "operator_view.png")
        chromium(self.url, "--screenshot=" + screenshot)
        if os.environ.get("NORVA_VIEW_SCREENSHOT"):
            shutil.copy(screenshot, os.environ["NORVA_VIEW_SCREENSHOT"])
        with open(screenshot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        dom = Dom(chromium(self.url, "--dump-dom"))
        newest = [" ".join(b["words"]) for b in door_1(dom.blocks)][:4]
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
        lobby = [os.path.splitext(f)[0] for f in os.listdir(FACES) if f.endswith(".png")]
        self.assertEqual(sorted(images), sorted("face " + f for f in lobby + ["photo", "wide"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
