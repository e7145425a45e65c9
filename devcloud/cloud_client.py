"""The cloud side of the local cloud, shared by cloudctl and the operator view:
an MQTT session signed in as the cloud, service calls to a device, read-back
of uploaded files from the file endpoint, and a redrawn progress line.

Run with /usr/bin/python3 (it sees Debian's python3-h2 and paho)."""
import hashlib
import json
import os
import secrets
import socket
import ssl
import threading
import time
import urllib.parse

import h2.config
import h2.connection
import h2.events
import paho.mqtt.client as mqtt

# Replies to service calls of every device; each call picks its own by id.
RRPC_REPLIES = "/ext/rrpc/+/sys/+/+/thing/service/+"


def load_env(path):
    with open(path) as f:
        return json.load(f)


class Cloud:
    """One MQTT session signed in as the cloud, subscribed to `topics` (and
    to the service replies) again after every reconnect."""

    def __init__(self, env, topics=(), name="cloudctl", keep=200):
        self.env = env
        self.topics = [RRPC_REPLIES] + list(topics)
        self.keep = keep
        self.client = mqtt.Client(client_id="%s-%d-%s" % (name, os.getpid(), secrets.token_hex(3)),
                                  protocol=mqtt.MQTTv311)
        self.client.username_pw_set(env["cloud_user"], env["cloud_password"])
        self.cond = threading.Condition()
        self.messages = []
        self.pending_subs = set()
        self.subscribed = False
        self.client.on_connect = self._on_connect
        self.client.on_disconnect = self._on_disconnect
        self.client.on_subscribe = self._on_subscribe
        self.client.on_message = self._on_message
        self._ids = iter(range(secrets.randbelow(10 ** 9), 10 ** 12))

    def _on_connect(self, client, userdata, flags, rc):
        if rc != 0:
            return
        result, mid = client.subscribe([(t, 1) for t in self.topics])
        with self.cond:
            self.pending_subs.add(mid)

    def _on_disconnect(self, client, userdata, rc):
        with self.cond:
            self.subscribed = False

    def _on_subscribe(self, client, userdata, mid, granted_qos):
        with self.cond:
            if mid in self.pending_subs:
                self.pending_subs.discard(mid)
                self.subscribed = True
                self.cond.notify_all()

    def _on_message(self, client, userdata, msg):
        with self.cond:
            self.messages.append((msg.topic, msg.payload, time.time()))
            # A session that is never read (the operator view between page
            # loads) keeps only the newest messages.
            del self.messages[:-self.keep]
            self.cond.notify_all()

    def start(self, timeout=10.0):
        self.client.connect_async("127.0.0.1", int(self.env["mqtt_port"]), keepalive=30)
        self.client.loop_start()
        return self.wait_subscribed(timeout)

    def wait_subscribed(self, timeout):
        with self.cond:
            return self.cond.wait_for(lambda: self.subscribed, timeout=timeout)

    def stop(self):
        self.client.disconnect()
        self.client.loop_stop()

    def __enter__(self):
        if not self.start():
            self.stop()
            raise SystemExit("cloudctl: the broker refused the cloud sign-in")
        return self

    def __exit__(self, *exc):
        self.stop()

    def take(self, predicate, timeout):
        """Removes and returns the first message (topic, payload) that
        predicate accepts, waiting up to timeout seconds; None if none came."""
        deadline = time.time() + timeout
        with self.cond:
            while True:
                for i, m in enumerate(self.messages):
                    if predicate(m[0], m[1]):
                        return self.messages.pop(i)[:2]
                left = deadline - time.time()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def drain(self, predicate):
        """Removes and returns every message (topic, payload, arrival time)
        that predicate accepts, without waiting."""
        with self.cond:
            taken = [m for m in self.messages if predicate(m[0], m[1])]
            self.messages = [m for m in self.messages if not predicate(m[0], m[1])]
            return taken

    def invoke(self, pk, dn, service, params, timeout=10.0):
        """Calls a service of the device and returns its parsed reply, or None
        when none came in time (or the device is not signed in)."""
        rrpc = str(next(self._ids))
        topic = "/ext/rrpc/%s/sys/%s/%s/thing/service/%s" % (rrpc, pk, dn, service)
        request = {"id": rrpc, "version": "1.0", "params": params, "method": "thing.service." + service}
        # The platform sends compact JSON; devices look values up by "key": text.
        self.client.publish(topic, json.dumps(request, separators=(",", ":")), qos=0)
        got = self.take(lambda t, p: t == topic, timeout)
        if got is None:
            return None
        try:
            reply = json.loads(got[1])
        except ValueError:
            return None
        data = reply.get("data") if isinstance(reply, dict) else None
        if service in SYNC_SERVICES and isinstance(data, dict) and data.get("SyncPicStatus") == 0:
            note_sync(self.env, pk, dn, params)
        return reply


def url_part(name):
    """One path segment of a URL: every byte but letters, digits and "-._~"
    percent-encoded (UTF-8 first), so blanks, "#", "?", "%", "/" and
    non-ASCII names reach the server as the name itself."""
    return urllib.parse.quote(name, safe="")


def content_path(url):
    """The file a content-server URL names, relative to the content folder
    (percent-decoded), or None when the URL has no path."""
    path = urllib.parse.unquote(urllib.parse.urlsplit(url).path).lstrip("/")
    return path or None


def fetch_many(env, store_ids, timeout=10.0, streams=32):
    """Reads files the device uploaded back from the file endpoint (HTTP/2
    GET), all on one connection with up to `streams` requests at a time.
    Returns {store id: bytes, or None when the endpoint does not have it};
    raises OSError, ssl.SSLError or RuntimeError when the connection fails."""
    wanted = list(dict.fromkeys(store_ids))
    got = {}
    if not wanted:
        return got
    ctx = ssl.create_default_context(cafile=env["ca_file"])
    ctx.set_alpn_protocols(["h2"])
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    deadline = time.monotonic() + timeout
    with socket.create_connection(("127.0.0.1", env["h2_port"]), timeout=timeout) as raw, \
            ctx.wrap_socket(raw, server_hostname="localhost") as sock:
        conn.initiate_connection()
        todo = iter(wanted)
        open_streams = {}  # stream id -> [store id, status, body]

        def start_more():
            while len(open_streams) < streams:
                store_id = next(todo, None)
                if store_id is None:
                    return
                sid = conn.get_next_available_stream_id()
                conn.send_headers(sid, [(":method", "GET"), (":scheme", "https"), (":authority", "localhost"),
                                        (":path", "/files/" + url_part(store_id))], end_stream=True)
                open_streams[sid] = [store_id, None, bytearray()]
        start_more()
        sock.sendall(conn.data_to_send())
        while open_streams:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("the file endpoint did not answer in time")
            sock.settimeout(left)
            data = sock.recv(65536)
            if not data:
                raise RuntimeError("the file endpoint closed the connection")
            for ev in conn.receive_data(data):
                entry = open_streams.get(getattr(ev, "stream_id", None))
                if entry is None:
                    continue
                if isinstance(ev, h2.events.ResponseReceived):
                    entry[1] = dict(ev.headers).get(":status")
                elif isinstance(ev, h2.events.DataReceived):
                    entry[2] += ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
                    del open_streams[ev.stream_id]
                    got[entry[0]] = bytes(entry[2]) if entry[1] == "200" and \
                        isinstance(ev, h2.events.StreamEnded) else None
            start_more()
            sock.sendall(conn.data_to_send())
    return got


def fetch_stored(env, store_id, timeout=10.0):
    """Reads a file the device uploaded back from the file endpoint."""
    data = fetch_many(env, [store_id], timeout).get(store_id)
    if data is None:
        raise LookupError("store id %s: not found" % store_id)
    return data


# -- who was asked to sync what -----------------------------------------------
# The device tells only whether a sync runs, not for which group; the cloud
# side notes each sync request a device accepted, one file per device.

SYNC_SERVICES = ("SyncFacePictures", "SyncFaceFeatures")


def sync_dir(env):
    return env.get("sync_dir") or os.path.join(os.path.dirname(os.path.abspath(env["registry"])), "syncs")


def _sync_file(env, pk, dn):
    return os.path.join(sync_dir(env), hashlib.sha256(("%s/%s" % (pk, dn)).encode()).hexdigest() + ".json")


def description_group(env, url):
    """The groupId of a sync description this cloud's content server holds, or None."""
    base = urllib.parse.urlsplit(env.get("content_url", ""))
    u = urllib.parse.urlsplit(url)
    rel = content_path(url)
    if (u.scheme, u.netloc) != (base.scheme, base.netloc) or rel is None:
        return None
    root = os.path.realpath(env["content_dir"])
    full = os.path.realpath(os.path.join(root, rel))
    if not full.startswith(root + os.sep):
        return None
    try:
        with open(full, encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return None
    if not isinstance(doc, dict):
        return None
    if doc.get("isCleanAllGroup") in (1, True):
        return "(every group)"
    group = doc.get("groupId")
    return group if isinstance(group, str) else None


def note_sync(env, pk, dn, params, group=None):
    """Notes that the device accepted a sync request with these parameters."""
    url = None
    if isinstance(params, dict):
        url = next((params[k] for k in ("FacePicFeaturesURL", "FacePicURL") if isinstance(params.get(k), str)), None)
    if group is None and url:
        group = description_group(env, url)
    path = _sync_file(env, pk, dn)
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = "%s.%d.tmp" % (path, os.getpid())
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({"product_key": pk, "device_name": dn, "url": url, "group": group, "time": time.time()}, f)
        os.replace(tmp, path)
    except OSError:
        pass


def last_sync(env, pk, dn):
    """What note_sync last noted for the device, or None."""
    try:
        with open(_sync_file(env, pk, dn), encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return None
    return doc if isinstance(doc, dict) else None


def progress_bar(rate):
    width = 30
    filled = int(round(width * max(0.0, min(rate, 100.0)) / 100.0))
    return "[" + "#" * filled + "." * (width - filled) + "] %6.2f %%" % rate


class ProgressLine:
    """A progress bar on one terminal line, redrawn in place when it changes
    and ended with a newline."""

    def __init__(self, out, label):
        self.out = out
        self.label = label
        self.shown = None

    def draw(self, rate):
        text = self.label + progress_bar(rate)
        if text == self.shown:
            return
        self.out.write("\r" + text)
        self.out.flush()
        self.shown = text

    def end(self):
        if self.shown is not None:
            self.out.write("\n")
            self.out.flush()
            self.shown = None
