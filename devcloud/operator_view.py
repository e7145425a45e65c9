#!/usr/bin/python3
"""Operator view of the local cloud: a read-only web page on loopback.

Shows the registered devices (secrets masked) and whether they are signed
in; per group, the faces of the group file the device last uploaded (read
back from the file endpoint) with thumbnails of the pictures the cloud
served; the progress of a running sync and its group; and the latest
recognition events and history posts with their pictures. Device state is
asked for as the cloud asks it (service calls on MQTT), at most once per
refresh interval and on a thread of its own, so a page load never waits
for a device or the file endpoint for long. A device that is away shows
the group files it uploaded last.

    operator_view.py --env RUN_DIR/env.json [--port N]

Prints "operator_view ready port=N" once it listens (--port 0 picks one).
Run with /usr/bin/python3 (it sees Debian's python3-h2, paho and PIL).
"""
import argparse
import collections
import glob
import http.server
import io
import json
import os
import re
import socketserver
import struct
import sys
import threading
import time
import urllib.parse
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import operator_page  # noqa: E402
from cloud_client import Cloud, content_path, fetch_many, last_sync, load_env  # noqa: E402

try:
    from PIL import Image, ImageOps
except ImportError:  # the page then shows a placeholder in place of each thumbnail
    Image = ImageOps = None

EVENT_TOPICS = ["/sys/+/+/thing/event/+/post", "/sys/+/+/thing/event/property/history/post"]
PICTURE_KEYS = ("StoreID", "FaceMatchedPicStorID")
IMAGE_TYPES = [(b"\x89PNG\r\n\x1a\n", "image/png"), (b"\xff\xd8\xff", "image/jpeg"), (b"GIF8", "image/gif"),
               (b"BM", "image/bmp")]
STORE_ID = re.compile(r"^[0-9a-f]{1,128}$")
EVENT_PICTURES = 8          # pictures shown per event; the rest are counted
DETAILS_MAX = 2000          # characters of an event's values shown
THUMB = 192                 # longest side of a thumbnail, in pixels (shown at 96 CSS pixels)
THUMB_PASS_BYTES = 48 << 10  # a picture within THUMB and this size is its own thumbnail
PICTURE_MAX_BYTES = 32 << 20
PICTURE_MAX_PIXELS = 50_000_000
THUMBS_KEPT = 256


def image_type(data):
    for magic, kind in IMAGE_TYPES:
        if data.startswith(magic):
            return kind
    return None


def mask(secret):
    return "\u2022" * 8 + " (%d characters)" % len(secret or "")


def read_json(path, default):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def event_pictures(params):
    """Store ids of the pictures an event or history post refers to."""
    found = []

    def walk(v):
        if isinstance(v, dict):
            for k, x in v.items():
                if k in PICTURE_KEYS and isinstance(x, str) and STORE_ID.match(x):
                    found.append(x)
                else:
                    walk(x)
        elif isinstance(v, list):
            for x in v:
                walk(x)
    walk(params)
    return found


def _placeholder():
    """A small grey square: the thumbnail of what cannot be scaled here."""
    side = 24
    raw = b"".join(b"\x00" + b"\xd5\xdb\xe3" * side for _ in range(side))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


PLACEHOLDER = _placeholder()


def thumbnail(data):
    """A copy of a picture no larger than THUMB pixels a side, as (bytes,
    type); a placeholder PNG for what is not a picture that can be read."""
    kind = image_type(data)
    if kind is None or Image is None or len(data) > PICTURE_MAX_BYTES:
        return PLACEHOLDER, "image/png"
    try:
        with Image.open(io.BytesIO(data)) as img:
            w, h = img.size
            if w * h > PICTURE_MAX_PIXELS:
                return PLACEHOLDER, "image/png"
            if w <= THUMB and h <= THUMB and len(data) <= THUMB_PASS_BYTES and kind != "image/bmp":
                return data, kind
            img.draft("RGB", (THUMB, THUMB))  # JPEG: decode at a reduced scale
            img.thumbnail((THUMB, THUMB))
            # The copy loses the camera's orientation tag: turn it as a browser would.
            img = ImageOps.exif_transpose(img)
            out = io.BytesIO()
            if img.mode in ("RGB", "L", "CMYK", "YCbCr"):
                img.convert("RGB").save(out, "JPEG", quality=80)
                return out.getvalue(), "image/jpeg"
            img.convert("RGBA").save(out, "PNG", optimize=True)
            return out.getvalue(), "image/png"
    except (OSError, ValueError, SyntaxError, Image.DecompressionBombError, MemoryError):
        return PLACEHOLDER, "image/png"


class OperatorView:
    """The cloud's state as the page shows it. Page loads call snapshot(); a
    refresh (device calls, file read-backs) runs at most once per `refresh`
    seconds on a thread of its own, and the lock is never held across one."""

    def __init__(self, env, cloud, service_timeout=1.5, refresh=1.0, keep_alive=30.0, first_wait=15.0,
                 retry=30.0):
        self.env = env
        self.cloud = cloud
        self.service_timeout = service_timeout
        self.refresh = refresh
        self.keep_alive = keep_alive  # refreshes go on this long after the last page load
        self.first_wait = first_wait  # the longest a page load waits for a refresh after a quiet spell
        self.retry = retry            # a store id the endpoint did not have is asked again after this
        self.lock = threading.Lock()
        self.done = threading.Condition(self.lock)
        self.refreshing = False       # the refresh thread runs
        self.generation = 0           # refreshes finished
        self.last_load = 0.0
        self.events = collections.deque(maxlen=20)
        self.files = {}       # store id -> bytes read back from the file endpoint
        self.missing = {}     # store id -> time the endpoint last failed to give it
        self.groups = {}      # (pk, dn) -> {group: store id} as the device last said
        self.silent = {}      # (pk, dn) -> time a device last failed to answer
        self.thumbs = collections.OrderedDict()  # (source, name) -> (bytes, type)
        self.uploaded, self.uploaded_stamp = {}, None  # uploaded_groups() and the folder it was read at
        self.last = None

    # -- what the cloud holds -------------------------------------------------

    def served_pictures(self):
        """md5 -> path (under the content folder) of every face picture a
        sync description offered, and the group ids of those descriptions."""
        root = self.env["content_dir"]
        by_md5, groups = {}, []
        for job in sorted(os.listdir(root)) if os.path.isdir(root) else []:
            desc = read_json(os.path.join(root, job, "description.json"), None)
            if not isinstance(desc, dict):
                continue
            if isinstance(desc.get("groupId"), str) and desc["groupId"] not in groups:
                groups.append(desc["groupId"])
            for face in desc.get("addFaceInfos") or []:
                url = face.get("faceUrl", "") if isinstance(face, dict) else ""
                path = content_path(url) if isinstance(url, str) else None
                if face.get("faceMd5") and path:
                    by_md5[face["faceMd5"]] = path
        return by_md5, groups

    def uploaded_groups(self):
        """(pk, dn) -> {group: store id} of the newest group file each device
        uploaded, as the file endpoint noted them."""
        found = {}
        store = self.env.get("store_dir")
        folder = os.path.join(store, "latest") if store else None
        try:
            st = os.stat(folder) if folder else None
        except OSError:
            st = None
        # Notes are only ever renamed into place, which changes the folder's
        # time; one changed within the clock's grain of the last read is read again.
        stamp = (st.st_mtime_ns, st.st_ino) if st else None
        if stamp is not None and stamp == self.uploaded_stamp and time.time() - st.st_mtime > 1:
            return self.uploaded
        for path in glob.glob(os.path.join(folder, "*.json")) if st else []:
            doc = read_json(path, None)
            if not isinstance(doc, dict):
                continue
            name, store_id = doc.get("file"), doc.get("store_id")
            if not (isinstance(name, str) and name.startswith("s_") and isinstance(store_id, str)
                    and STORE_ID.match(store_id)):
                continue
            key = (doc.get("product_key"), doc.get("device_name"))
            have = found.setdefault(key, {})
            if name[2:] not in have or doc.get("time", 0) >= have[name[2:]][1]:
                have[name[2:]] = (store_id, doc.get("time", 0))
        self.uploaded = {k: {g: v[0] for g, v in groups.items()} for k, groups in found.items()}
        self.uploaded_stamp = stamp
        return self.uploaded

    def ask_device(self, key, groups):
        """Sync progress and group store ids of a signed-in device, or (None,
        {}) when it does not answer services."""
        with self.lock:
            if time.time() - self.silent.get(key, 0) < 15:
                return None, {}
        sched = self.cloud.invoke(key[0], key[1], "QuerySyncPicSchedule", {}, self.service_timeout)
        if sched is None:
            with self.lock:
                self.silent[key] = time.time()
            return None, {}
        running = False
        seen = {}
        for group in groups:
            info = self.cloud.invoke(key[0], key[1], "QueryAddedUserInfo", {"GroupID": group}, self.service_timeout)
            data = (info or {}).get("data") or {}
            running = running or data.get("SyncPicStatus") == 1
            store_id = data.get("StoreID")
            if isinstance(store_id, str) and STORE_ID.match(store_id):
                seen[group] = store_id
        rate = (sched.get("data") or {}).get("Rate", 0.0)
        sync = {"running": running, "rate": float(rate) if isinstance(rate, (int, float)) else 0.0, "group": None}
        return sync, seen

    def take_events(self):
        taken = []
        for topic, payload, arrived in self.cloud.drain(lambda t, p: "/thing/event/" in t):
            parts = topic.split("/")
            try:
                doc = json.loads(payload)
            except ValueError:
                doc = {"params": payload.decode("utf-8", "replace")}
            params = doc.get("params") if isinstance(doc, dict) else doc
            kind, name, shown = "event", parts[6], params
            if topic.endswith("/property/history/post"):
                # [{"identity": ..., "events": [{name: {"value": ..., "time": ms}}]}]
                kind, name = "history", "post"
                try:
                    (name, entry), = params[0]["events"][0].items()
                    shown = dict(entry["value"], time=time.strftime(
                        "%Y-%m-%d %H:%M:%S", time.localtime(entry["time"] / 1000)))
                except (KeyError, IndexError, TypeError, AttributeError, ValueError, OverflowError):
                    pass
            details = operator_page.compact(shown)
            if len(details) > DETAILS_MAX:
                details = details[:DETAILS_MAX] + "\u2026 (%d characters)" % len(details)
            ids = event_pictures(params)
            taken.append({"time": arrived, "device": "%s/%s" % (parts[2], parts[3]), "kind": kind, "name": name,
                          "details": details, "store_ids": ids[:EVENT_PICTURES],
                          "more_pictures": max(0, len(ids) - EVENT_PICTURES)})
        return taken

    def fetch_files(self, store_ids):
        """Reads back the store ids not known yet and not failed lately, all
        on one connection; called without the lock."""
        now = time.time()
        with self.lock:
            wanted = [s for s in dict.fromkeys(store_ids)
                      if s not in self.files and now - self.missing.get(s, -1e9) >= self.retry]
        if not wanted:
            return
        try:
            got = fetch_many(self.env, wanted, timeout=5)
        except (OSError, RuntimeError, ValueError) as e:
            got = {}
            print("operator_view: file endpoint: %s" % e, file=sys.stderr, flush=True)
        with self.lock:
            for s in wanted:
                data = got.get(s)
                if data is None:
                    self.missing[s] = now
                else:
                    self.files[s] = data
                    self.missing.pop(s, None)

    def group_view(self, group, store_id, by_md5):
        data = self.files.get(store_id)
        try:
            tree = json.loads(data) if data else {}
        except ValueError:
            tree = {}
        if not isinstance(tree, dict):
            tree = {}

        def faces(key):
            out = []
            for e in tree.get(key) or []:
                if isinstance(e, dict) and isinstance(e.get("faceId"), str):
                    path = by_md5.get(e.get("faceMd5"))
                    quoted = urllib.parse.quote(path) if path else None
                    out.append({"faceId": e["faceId"], "userInfo": str(e.get("userInfo", "")),
                                "thumb": "/thumb/content/" + quoted if path else None,
                                "full": "/content/" + quoted if path else None})
            return out
        return {"group": group, "store_id": store_id, "readable": data is not None,
                "current": faces("currentFaceInfos"), "failed": faces("failedFaceInfos")}

    def picture_view(self, store_id):
        data = self.files.get(store_id)
        if data is None:
            return {"store_id": store_id, "size": None}
        text = "".join(chr(b) if 32 <= b < 127 else "\u00b7" for b in data[:24])
        return {"store_id": store_id, "url": "/picture/" + store_id, "thumb": "/thumb/picture/" + store_id,
                "image": image_type(data) is not None, "size": len(data), "preview": text}

    # -- the snapshot ---------------------------------------------------------

    def _refresh(self):
        registry = read_json(self.env["registry"], {})
        online = {(d.get("product_key"), d.get("device_name")): d.get("since")
                  for d in read_json(self.env["online"], {}).get("signed_in", []) if isinstance(d, dict)}
        by_md5, described = self.served_pictures()
        uploaded = self.uploaded_groups()
        new_events = self.take_events()
        devices = []
        for d in registry.get("devices", []):
            key = (d.get("product_key", ""), d.get("device_name", ""))
            signed_in = key in online
            sync = None
            if signed_in:
                asked = list(dict.fromkeys(described + sorted(uploaded.get(key, {}))))
                sync, seen = self.ask_device(key, asked)
                if sync is not None:
                    with self.lock:
                        self.groups.setdefault(key, {}).update(seen)
                    if sync["running"]:
                        noted = last_sync(self.env, *key) or {}
                        if noted.get("time", 0) >= (online.get(key) or 0) - 2:
                            sync["group"] = noted.get("group")
            with self.lock:
                shown = dict(uploaded.get(key, {}))
                shown.update(self.groups.get(key, {}))
            devices.append({"product_key": key[0], "device_name": key[1],
                            "secret": mask(d.get("device_secret")), "signed_in": signed_in,
                            "since": online.get(key), "sync": sync,
                            "answers": None if not signed_in else sync is not None, "shown": shown})
        with self.lock:
            self.events.extendleft(new_events)
            events = list(self.events)
        needed = [s for e in events for s in e["store_ids"]]
        needed += [s for d in devices for s in d["shown"].values()]
        self.fetch_files(needed)
        with self.lock:
            for d in devices:
                shown = d.pop("shown")
                d["groups"] = [dict(self.group_view(g, s, by_md5), stale=not d["signed_in"])
                               for g, s in sorted(shown.items())]
            events = [dict(e, pictures=[self.picture_view(s) for s in e["store_ids"]]) for e in self.events]
            # Keep only the files the page still refers to.
            used = set(needed)
            self.files = {k: v for k, v in self.files.items() if k in used}
            self.missing = {k: v for k, v in self.missing.items() if k in used}
            self.last = {"time": time.time(), "devices": devices, "events": events}

    def _refresh_loop(self):
        while True:
            try:
                self._refresh()
            except Exception as e:  # noqa: BLE001 - the next round tries again
                print("operator_view: refresh failed: %r" % e, file=sys.stderr, flush=True)
            with self.lock:
                self.generation += 1
                self.done.notify_all()
                if time.time() - self.last_load > self.keep_alive:
                    self.refreshing = False
                    return
            time.sleep(self.refresh)

    def snapshot(self):
        """The newest snapshot. Refreshes run on a thread of their own, once
        per `refresh` seconds while pages are being loaded; the first load
        after a quiet spell waits for one (up to first_wait), later ones never
        wait."""
        with self.lock:
            self.last_load = time.time()
            if not self.refreshing:
                self.refreshing = True
                threading.Thread(target=self._refresh_loop, daemon=True).start()
                started = self.generation
                self.done.wait_for(lambda: self.generation > started, timeout=self.first_wait)
            return self.last or {"time": time.time(), "devices": [], "events": []}

    def known_file(self, store_id):
        """A stored file the page refers to (events and group files only)."""
        with self.lock:
            return self.files.get(store_id)

    def content_file(self, rel):
        """A file under the content folder, or None."""
        root = os.path.realpath(self.env["content_dir"])
        full = os.path.realpath(os.path.join(root, rel))
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            return None
        if os.path.getsize(full) > PICTURE_MAX_BYTES:
            return b""
        with open(full, "rb") as f:
            return f.read()

    def thumb(self, source, name):
        """The thumbnail of a stored picture ("picture") or of a file under
        the content folder ("content"), as (bytes, type), or None. Scaled
        without the lock; the newest ones are kept."""
        key = (source, name)
        with self.lock:
            if key in self.thumbs:
                self.thumbs.move_to_end(key)
                return self.thumbs[key]
        data = self.known_file(name) if source == "picture" else self.content_file(name)
        if data is None:
            return None
        made = thumbnail(data)
        with self.lock:
            self.thumbs[key] = made
            while len(self.thumbs) > THUMBS_KEPT:
                self.thumbs.popitem(last=False)
        return made


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "operator_view"

    def log_message(self, fmt, *args):
        pass

    def _send(self, status, body, kind="text/html; charset=utf-8"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")
        self.send_header("Content-Security-Policy",
                         "default-src 'none'; img-src 'self'; style-src 'self'; script-src 'self'; "
                         "connect-src 'self'; frame-ancestors 'none'")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _host_ok(self):
        # Only pages opened as this loopback address: another site's name
        # that resolves here cannot read the page.
        port = self.server.server_address[1]
        return self.headers.get("Host", "") in ("127.0.0.1:%d" % port, "localhost:%d" % port)

    def do_GET(self):
        if not self._host_ok():
            self._send(403, b"forbidden\n", "text/plain")
            return
        view = self.server.view
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/":
            snap = view.snapshot()
            if url.query == "part=main":
                self._send(200, operator_page.render_main(snap).encode())
            else:
                self._send(200, operator_page.render_page(snap).encode())
        elif url.path == "/view.css":
            self._send(200, operator_page.CSS.encode(), "text/css")
        elif url.path == "/view.js":
            self._send(200, operator_page.JS.encode(), "text/javascript")
        elif url.path.startswith("/picture/"):
            self._picture(view.known_file(url.path[len("/picture/"):]))
        elif url.path.startswith("/content/"):
            self._picture(view.content_file(urllib.parse.unquote(url.path[len("/content/"):])))
        elif url.path.startswith("/thumb/picture/"):
            self._thumb(view.thumb("picture", url.path[len("/thumb/picture/"):]))
        elif url.path.startswith("/thumb/content/"):
            self._thumb(view.thumb("content", urllib.parse.unquote(url.path[len("/thumb/content/"):])))
        else:
            self._send(404, b"not found\n", "text/plain")

    do_HEAD = do_GET

    def _picture(self, data):
        kind = image_type(data or b"")
        self._send(200, data, kind) if kind else self._send(404, b"not found\n", "text/plain")

    def _thumb(self, made):
        self._send(200, made[0], made[1]) if made else self._send(404, b"not found\n", "text/plain")

    def _refuse(self):
        self._send(405, b"read-only\n", "text/plain")

    do_POST = do_PUT = do_DELETE = do_PATCH = _refuse


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--env", required=True, help="the env.json of the running cloud")
    ap.add_argument("--port", type=int, default=0, help="0 picks a free port")
    a = ap.parse_args()
    env = load_env(a.env)
    cloud = Cloud(env, EVENT_TOPICS, name="operator-view", keep=500)
    cloud.start()  # paho keeps reconnecting (and resubscribing) if the broker is not up yet
    server = Server(("127.0.0.1", a.port), Handler)
    server.view = OperatorView(env, cloud)
    print("operator_view ready port=%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        cloud.stop()


if __name__ == "__main__":
    main()
