#!/usr/bin/python3
"""Operator view of the local cloud: a read-only web page on loopback.

Shows the registered devices (secrets masked) and whether they are signed
in; per group, the faces of the group file the device last uploaded (read
back from the file endpoint) with thumbnails of the pictures the cloud
served; the progress of a running sync; and the latest recognition events
and history posts with their pictures. Device state is asked for as the
cloud asks it (service calls on MQTT) when the page is loaded.

    operator_view.py --env RUN_DIR/env.json [--port N]

Prints "operator_view ready port=N" once it listens (--port 0 picks one).
Run with /usr/bin/python3 (it sees Debian's python3-h2 and paho).
"""
import argparse
import collections
import http.server
import json
import os
import re
import socketserver
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import operator_page  # noqa: E402
from cloud_client import Cloud, fetch_stored, load_env  # noqa: E402

EVENT_TOPICS = ["/sys/+/+/thing/event/+/post", "/sys/+/+/thing/event/property/history/post"]
PICTURE_KEYS = ("StoreID", "FaceMatchedPicStorID")
IMAGE_TYPES = [(b"\x89PNG\r\n\x1a\n", "image/png"), (b"\xff\xd8\xff", "image/jpeg"), (b"GIF8", "image/gif"),
               (b"BM", "image/bmp")]
STORE_ID = re.compile(r"^[0-9a-f]{1,128}$")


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


class OperatorView:
    """The cloud's state as the page shows it. Page loads call snapshot(),
    which asks the signed-in devices at most once per `refresh` seconds."""

    def __init__(self, env, cloud, service_timeout=1.5, refresh=1.0):
        self.env = env
        self.cloud = cloud
        self.service_timeout = service_timeout
        self.refresh = refresh
        self.lock = threading.Lock()
        self.events = collections.deque(maxlen=20)
        self.files = {}       # store id -> bytes read back from the file endpoint
        self.groups = {}      # (pk, dn) -> {group: group view} as last seen
        self.silent = {}      # (pk, dn) -> time a device last failed to answer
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
                path = urllib.parse.urlsplit(url).path.lstrip("/")
                if face.get("faceMd5") and path:
                    by_md5[face["faceMd5"]] = path
        return by_md5, groups

    def stored(self, store_id):
        """A file the device uploaded, or None (asked again next time)."""
        if store_id not in self.files:
            try:
                self.files[store_id] = fetch_stored(self.env, store_id, timeout=3)
            except (LookupError, OSError, RuntimeError):
                return None
        return self.files[store_id]

    def group_view(self, group, store_id, by_md5):
        data = self.stored(store_id)
        try:
            tree = json.loads(data) if data else {}
        except ValueError:
            tree = {}

        def faces(key):
            out = []
            for e in tree.get(key) or []:
                if isinstance(e, dict) and isinstance(e.get("faceId"), str):
                    path = by_md5.get(e.get("faceMd5"))
                    out.append({"faceId": e["faceId"], "userInfo": str(e.get("userInfo", "")),
                                "thumb": "/content/" + urllib.parse.quote(path) if path else None})
            return out
        return {"group": group, "store_id": store_id, "current": faces("currentFaceInfos"),
                "failed": faces("failedFaceInfos")}

    def ask_device(self, key, groups, by_md5):
        """Sync progress and group files of a signed-in device, or None when
        it does not answer services."""
        if time.time() - self.silent.get(key, 0) < 15:
            return None
        sched = self.cloud.invoke(key[0], key[1], "QuerySyncPicSchedule", {}, self.service_timeout)
        if sched is None:
            self.silent[key] = time.time()
            return None
        running = False
        seen = self.groups.setdefault(key, {})
        for group in groups:
            info = self.cloud.invoke(key[0], key[1], "QueryAddedUserInfo", {"GroupID": group}, self.service_timeout)
            data = (info or {}).get("data") or {}
            running = running or data.get("SyncPicStatus") == 1
            store_id = data.get("StoreID")
            if isinstance(store_id, str) and STORE_ID.match(store_id):
                seen[group] = self.group_view(group, store_id, by_md5)
        rate = (sched.get("data") or {}).get("Rate", 0.0)
        return {"running": running, "rate": float(rate) if isinstance(rate, (int, float)) else 0.0}

    def take_events(self):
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
            self.events.appendleft({"time": arrived, "device": "%s/%s" % (parts[2], parts[3]), "kind": kind,
                                    "name": name, "details": operator_page.compact(shown),
                                    "store_ids": event_pictures(params)})

    def picture_view(self, store_id):
        data = self.stored(store_id)
        if data is None:
            return {"store_id": store_id, "size": None}
        text = "".join(chr(b) if 32 <= b < 127 else "\u00b7" for b in data[:24])
        return {"store_id": store_id, "url": "/picture/" + store_id, "image": image_type(data) is not None,
                "size": len(data), "preview": text}

    def snapshot(self):
        with self.lock:
            if self.last is not None and time.time() - self.last["time"] < self.refresh:
                return self.last
            registry = read_json(self.env["registry"], {})
            online = {(d.get("product_key"), d.get("device_name")): d.get("since")
                      for d in read_json(self.env["online"], {}).get("signed_in", [])}
            by_md5, groups = self.served_pictures()
            devices = []
            for d in registry.get("devices", []):
                key = (d.get("product_key", ""), d.get("device_name", ""))
                signed_in = key in online
                sync = self.ask_device(key, groups, by_md5) if signed_in else None
                shown = self.groups.get(key, {})
                devices.append({"product_key": key[0], "device_name": key[1], "secret": mask(d.get("device_secret")),
                                "signed_in": signed_in, "since": online.get(key), "sync": sync,
                                "answers": None if not signed_in else sync is not None,
                                "groups": [dict(g, stale=not signed_in) for _, g in sorted(shown.items())]})
            self.take_events()
            events = [dict(e, pictures=[self.picture_view(s) for s in e["store_ids"]]) for e in self.events]
            # Keep only the files the page still refers to.
            used = {s for e in self.events for s in e["store_ids"]}
            used.update(g["store_id"] for shown in self.groups.values() for g in shown.values())
            self.files = {k: v for k, v in self.files.items() if k in used}
            self.last = {"time": time.time(), "devices": devices, "events": events}
            return self.last

    def known_file(self, store_id):
        """A stored file the page refers to (events and group files only)."""
        with self.lock:
            return self.files.get(store_id)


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
            data = view.known_file(url.path[len("/picture/"):])
            kind = image_type(data or b"")
            self._send(200, data, kind) if kind else self._send(404, b"not found\n", "text/plain")
        elif url.path.startswith("/content/"):
            self._content(urllib.parse.unquote(url.path[len("/content/"):]))
        else:
            self._send(404, b"not found\n", "text/plain")

    do_HEAD = do_GET

    def _content(self, rel):
        root = os.path.realpath(self.server.view.env["content_dir"])
        full = os.path.realpath(os.path.join(root, rel))
        data = None
        if full.startswith(root + os.sep) and os.path.isfile(full):
            with open(full, "rb") as f:
                data = f.read()
        kind = image_type(data or b"")
        self._send(200, data, kind) if kind else self._send(404, b"not found\n", "text/plain")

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
