"""Independent subscriber of the MQTT chaos soak. Usage:
    soak_subscriber.py PORT TOPIC_PREFIX CLIENT_ID

Subscribes to TOPIC_PREFIX/# with QoS 1 in a kept session, and checks each
message: a 16-byte header (b"S", thread, QoS, 0, sequence number, body length
and CRC-32 of the body, big-endian) and the body. Prints one line a message:
"M <thread> <seq> <qos>", or "BAD <topic> <length>" for a message that is not
intact or not on its thread's topic. "SUBSCRIBED" after each subscription.
"""
import struct
import sys
import time
import zlib

import paho.mqtt.client as mqtt


def out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def check(topic, payload):
    if len(payload) < 16 or payload[0:1] != b"S":
        return None
    thread, qos, seq, length, crc = payload[1], payload[2], *struct.unpack(">III", payload[4:16])
    body = payload[16:]
    if len(body) != length or zlib.crc32(body) != crc or "/t%d/" % thread not in topic:
        return None
    return thread, seq, qos


def main():
    port, prefix, client_id = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    client = mqtt.Client(client_id=client_id, clean_session=False)
    client.reconnect_delay_set(min_delay=0.1, max_delay=0.5)

    def on_connect(c, userdata, flags, rc):
        if rc == 0:
            c.subscribe(prefix + "/#", qos=1)

    def on_subscribe(c, userdata, mid, granted):
        out("SUBSCRIBED")

    def on_message(c, userdata, msg):
        ok = check(msg.topic, msg.payload)
        if ok is None:
            out("BAD %s %d" % (msg.topic, len(msg.payload)))
        else:
            out("M %d %d %d" % ok)

    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    while True:
        try:
            client.connect("127.0.0.1", port, keepalive=5)
            break
        except OSError:
            time.sleep(0.1)
    client.loop_forever(retry_first_connection=True)


if __name__ == "__main__":
    main()
