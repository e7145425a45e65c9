#!/usr/bin/python3
"""The cloud side of the face SDK tests: signs in to the local broker as the
cloud, subscribes, prints every message it receives as one line
"MSG <topic> <payload>", and optionally publishes messages once subscribed
(delivered by the broker to the device without a subscription).

    cloud_peer.py --port N --ca CA --user U --password P --sub T [--sub T ...]
                  [--pub TOPIC PAYLOAD ...]
Prints "cloud_peer ready" when its subscriptions are in place.
"""

import argparse
import sys
import threading

import paho.mqtt.client as mqtt


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--ca", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--sub", action="append", default=[])
    ap.add_argument("--pub", nargs=2, action="append", default=[], metavar=("TOPIC", "PAYLOAD"))
    args = ap.parse_args()

    subscribed = threading.Event()
    client = mqtt.Client(client_id="cloud-peer", protocol=mqtt.MQTTv311)
    client.username_pw_set(args.user, args.password)
    client.tls_set(ca_certs=args.ca)

    def on_connect(c, userdata, flags, rc):
        if rc != 0:
            print("cloud_peer connect failed rc=%d" % rc, flush=True)
            return
        c.subscribe([(t, 0) for t in args.sub])

    def on_subscribe(c, userdata, mid, granted):
        subscribed.set()

    def on_message(c, userdata, msg):
        print("MSG %s %s" % (msg.topic, msg.payload.decode("utf-8", "replace")), flush=True)

    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    client.connect("127.0.0.1", args.port, keepalive=30)
    client.loop_start()
    if not subscribed.wait(15):
        print("cloud_peer subscribe timed out", flush=True)
        sys.exit(1)
    print("cloud_peer ready", flush=True)
    for topic, payload in args.pub:
        client.publish(topic, payload, qos=0)
    threading.Event().wait()


if __name__ == "__main__":
    main()
