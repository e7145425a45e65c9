"""The broker plugin of the local cloud: device sign-in is checked against the
registry, a device reaches only its own topics, and the cloud's messages on a
device's topics reach that device without a subscription."""
import hashlib
import hmac
import json
import os
import sys
import threading
import unittest

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.join(os.environ["NORVA_SOURCE_DIR"], "tests", "support", "python"))
from local_cloud import LocalCloud, wait_for  # noqa: E402

DEVICE_A = ("pkA", "devA", "secretA-0123456789")
DEVICE_B = ("pkB", "devB", "secretB-9876543210")


def sign_in(device, timestamp="1700000000000"):
    pk, dn, secret = device
    client_id = "%s.%s|timestamp=%s,_v=sdk-c-4.1.0,securemode=2,signmethod=hmacsha256|" % (pk, dn, timestamp)
    text = "clientId%s.%sdeviceName%sproductKey%stimestamp%s" % (pk, dn, dn, pk, timestamp)
    password = hmac.new(secret.encode(), text.encode(), hashlib.sha256).hexdigest().upper()
    return client_id, "%s&%s" % (dn, pk), password


class Peer:
    """A paho MQTT 5 client that records what it gets."""

    def __init__(self, port, client_id, username, password):
        self.cond = threading.Condition()
        self.connack = None
        self.suback = {}
        self.messages = []
        self.client = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
        self.client.username_pw_set(username, password)
        self.client.on_connect = self._on_connect
        self.client.on_subscribe = self._on_subscribe
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()

    def _on_connect(self, client, userdata, flags, rc, properties=None):
        with self.cond:
            self.connack = rc.value if hasattr(rc, "value") else rc
            self.cond.notify_all()

    def _on_subscribe(self, client, userdata, mid, reason_codes, properties=None):
        with self.cond:
            self.suback[mid] = [r.value for r in reason_codes]
            self.cond.notify_all()

    def _on_message(self, client, userdata, msg):
        with self.cond:
            self.messages.append((msg.topic, msg.payload))
            self.cond.notify_all()

    def wait(self, pred, timeout=10):
        with self.cond:
            return self.cond.wait_for(pred, timeout)

    def subscribe(self, topic):
        _, mid = self.client.subscribe(topic, qos=1)
        self.wait(lambda: mid in self.suback)
        return self.suback.get(mid)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


class BrokerPlugin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = LocalCloud("norva_plugin_")
        cls.env = cls.cloud.env
        for device in (DEVICE_A, DEVICE_B):
            cls.cloud.register(*device)

    @classmethod
    def tearDownClass(cls):
        cls.cloud.close()

    def setUp(self):
        self.peers = []

    def tearDown(self):
        for p in self.peers:
            p.close()

    def peer(self, client_id, username, password):
        p = Peer(self.env["mqtt_port"], client_id, username, password)
        self.peers.append(p)
        self.assertTrue(p.wait(lambda: p.connack is not None), "no CONNACK")
        return p

    def device(self, device):
        p = self.peer(*sign_in(device))
        self.assertEqual(p.connack, 0)
        return p

    def cloud_peer(self):
        p = self.peer("cloud-%d" % len(self.peers), self.env["cloud_user"], self.env["cloud_password"])
        self.assertEqual(p.connack, 0)
        return p

    def test_sign_in_needs_the_exact_signature_of_a_registered_device(self):
        client_id, user, password = sign_in(DEVICE_A)
        cases = [
            ("wrong secret", sign_in(("pkA", "devA", "not-the-secret"))),
            ("lower-case hex", (client_id, user, password.lower())),
            ("unknown device", sign_in(("pkA", "nobody", "secretA-0123456789"))),
            ("client id of another device", (sign_in(DEVICE_B)[0], user, password)),
            ("client id without timestamp", ("pkA.devA|securemode=2|", user, password)),
        ]
        for name, creds in cases:
            with self.subTest(name):
                p = self.peer(*creds)
                self.assertNotEqual(p.connack, 0)

    def test_device_subscribes_only_to_its_own_topics(self):
        a = self.device(DEVICE_A)
        granted = [
            "/sys/pkA/devA/thing/service/+",
            "/ext/rrpc/+/sys/pkA/devA/thing/service/+",
        ]
        refused = [
            "/sys/pkB/devB/thing/service/+",
            "/ext/rrpc/+/sys/pkB/devB/thing/service/+",
            "#",
            "/sys/+/+/thing/event/+/post",
        ]
        for topic in granted:
            with self.subTest(topic):
                self.assertLess(a.subscribe(topic)[0], 0x80)
        for topic in refused:
            with self.subTest(topic):
                self.assertEqual(a.subscribe(topic)[0], 0x87)

    def test_device_publishes_only_on_its_own_topics(self):
        watcher = self.cloud_peer()
        self.assertLess(watcher.subscribe("/sys/#")[0], 0x80)
        a = self.device(DEVICE_A)
        a.client.publish("/sys/pkB/devB/thing/event/property/post", b"forged", qos=1)
        a.client.publish("/sys/pkA/devA/thing/event/property/post", b"own", qos=1)
        self.assertTrue(watcher.wait(lambda: any(m[1] == b"own" for m in watcher.messages)))
        # Same connection, in order: had the forged one passed it would be here already.
        self.assertEqual([m for m in watcher.messages if m[1] == b"forged"], [])

    def test_cloud_message_reaches_only_the_addressed_device_without_a_subscription(self):
        a = self.device(DEVICE_A)
        b = self.device(DEVICE_B)
        cloud = self.cloud_peer()
        topics = ["/sys/pkB/devB/thing/service/SyncFacePictures",
                  "/ext/rrpc/42/sys/pkB/devB/thing/service/QuerySyncPicSchedule"]
        for t in topics:
            cloud.client.publish(t, b"{}", qos=1)
        self.assertTrue(b.wait(lambda: len(b.messages) >= len(topics)))
        self.assertEqual(sorted(m[0] for m in b.messages), sorted(topics))
        # A later message to A proves A's queue was flushed past the messages for B.
        cloud.client.publish("/sys/pkA/devA/thing/service/x", b"{}", qos=1)
        self.assertTrue(a.wait(lambda: len(a.messages) >= 1))
        self.assertEqual([m[0] for m in a.messages], ["/sys/pkA/devA/thing/service/x"])

    def signed_in(self):
        with open(self.env["online"]) as f:
            return sorted((d["product_key"], d["device_name"]) for d in json.load(f)["signed_in"])

    def test_online_file_lists_signed_in_devices_through_a_session_takeover(self):
        self.assertTrue(wait_for(lambda: self.signed_in() == [], 10), self.signed_in())
        self.cloud_peer()  # the cloud is not a device
        first = self.device(DEVICE_A)
        kicked = threading.Event()
        first.client.on_disconnect = lambda *args: kicked.set()
        self.assertEqual(self.signed_in(), [("pkA", "devA")])
        # The device signs in again with the same client id while its old
        # connection is open: the broker closes the old one.
        second = self.device(DEVICE_A)
        self.assertTrue(kicked.wait(10))
        self.assertEqual(self.signed_in(), [("pkA", "devA")])
        first.close()
        second.close()
        self.assertTrue(wait_for(lambda: self.signed_in() == [], 10), self.signed_in())
    def test_device_keeps_its_rights_after_taking_over_its_own_session(self):
        watcher = self.cloud_peer()
        self.assertLess(watcher.subscribe("/sys/#")[0], 0x80)
        first = self.device(DEVICE_A)
        kicked = threading.Event()

        def on_kicked(client, *args):
            client.disconnect()  # no reconnect that would take the session back
            kicked.set()
        first.client.on_disconnect = on_kicked
        second = self.device(DEVICE_A)
        self.assertTrue(kicked.wait(10))
        second.client.publish("/sys/pkA/devA/thing/event/property/post", b"after takeover", qos=1)
        self.assertTrue(watcher.wait(lambda: any(m[1] == b"after takeover" for m in watcher.messages)))
        watcher.client.publish("/sys/pkA/devA/thing/service/x", b"{}", qos=1)
        self.assertTrue(second.wait(lambda: len(second.messages) >= 1), "cloud message lost after takeover")


if __name__ == "__main__":
    unittest.main(verbosity=2)
