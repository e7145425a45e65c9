"""The cloud side of the data-model tests, a second MQTT client.

It logs every thing-model message it receives ("MSG <topic> <hex payload>")
and takes orders from the test host on /test/cloud/cmd: a JSON object
{"n", "topic", "hex"[, "expect_topic", "expect_hex"]} makes it publish the
payload on the topic and, when an expectation is given, check the next
message on expect_topic byte for byte ("CHECK <n> OK" or "CHECK <n> FAIL
<hex>"). The broker echoes the cloud's own publishes back to it; those are
recognised and not logged as device messages.

usage: dm_cloud.py HOST PORT
"""
import json
import sys
import threading

import paho.mqtt.client as mqtt

host, port = sys.argv[1], int(sys.argv[2])
lock = threading.Lock()
own = []          # (topic, payload) published and not yet seen echoed
pending = {}      # n -> (topic, payload)


def on_connect(client, userdata, flags, rc):
    client.subscribe([("/sys/#", 0), ("/ext/#", 0), ("/test/cloud/cmd", 0)])


def on_subscribe(client, userdata, mid, granted_qos):
    print("READY", flush=True)


def command(client, raw):
    cmd = json.loads(raw)
    payload = bytes.fromhex(cmd["hex"])
    with lock:
        own.append((cmd["topic"], payload))
        if cmd.get("expect_topic"):
            pending[cmd["n"]] = (cmd["expect_topic"], bytes.fromhex(cmd["expect_hex"]))
    client.publish(cmd["topic"], payload, qos=0)
    print("SENT", cmd["n"], flush=True)


def on_message(client, userdata, msg):
    if msg.topic == "/test/cloud/cmd":
        command(client, msg.payload)
        return
    with lock:
        if (msg.topic, msg.payload) in own:
            own.remove((msg.topic, msg.payload))
            return
        print("MSG", msg.topic, msg.payload.hex(), flush=True)
        for n, (topic, payload) in sorted(pending.items()):
            if topic == msg.topic:
                del pending[n]
                if payload == msg.payload:
                    print("CHECK", n, "OK", flush=True)
                else:
                    print("CHECK", n, "FAIL", msg.payload.hex(), flush=True)
                break


client = mqtt.Client(client_id="cloud", protocol=mqtt.MQTTv311)
client.on_connect = on_connect
client.on_subscribe = on_subscribe
client.on_message = on_message
client.connect(host, port, keepalive=60)
client.loop_forever()
