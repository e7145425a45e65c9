"""The cloud side of the local cloud, shared by cloudctl and the operator view:
an MQTT session signed in as the cloud, service calls to a device, read-back
of uploaded files from the file endpoint, and a redrawn progress line.

Run with /usr/bin/python3 (it sees Debian's python3-h2 and paho)."""
import json
import os
import secrets
import socket
import ssl
import threading
import time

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
            return json.loads(got[1])
        except ValueError:
            return None


def fetch_stored(env, store_id, timeout=10.0):
    """Reads a file the device uploaded back from the file endpoint (HTTP/2 GET)."""
    ctx = ssl.create_default_context(cafile=env["ca_file"])
    ctx.set_alpn_protocols(["h2"])
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    status, body, done = None, bytearray(), False
    with socket.create_connection(("127.0.0.1", env["h2_port"]), timeout=timeout) as raw, \
            ctx.wrap_socket(raw, server_hostname="localhost") as sock:
        conn.initiate_connection()
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "GET"), (":scheme", "https"), (":authority", "localhost"),
                                (":path", "/files/" + store_id)], end_stream=True)
        sock.sendall(conn.data_to_send())
        while not done:
            data = sock.recv(65536)
            if not data:
                raise RuntimeError("the file endpoint closed the connection")
            for ev in conn.receive_data(data):
                if getattr(ev, "stream_id", None) != sid:
                    continue
                if isinstance(ev, h2.events.ResponseReceived):
                    status = dict(ev.headers).get(":status")
                elif isinstance(ev, h2.events.DataReceived):
                    body += ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, sid)
                elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
                    done = True
            sock.sendall(conn.data_to_send())
    if status != "200":
        raise LookupError("store id %s: status %s" % (store_id, status))
    return bytes(body)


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
