#!/usr/bin/python3
"""Local HTTP/2 file endpoint: the platform side of the device file upload.

A device opens a data stream with a signed POST to
"/stream/open/c/iot/sys/thing/file/upload", sends the file bytes with POSTs
to "/stream/send/...", and closes it with "/stream/close/...", which stores
the file and answers its store id and CRC-64/ECMA-182. Stored files are kept
in the store folder, each named by its store id; the operator reads one back
with "GET /files/<store id>" (the store id is the only credential: loopback
use only). The newest store id of each file name a device uploaded is noted
in store/latest/ (one small JSON file each).

Run with /usr/bin/python3 (it sees Debian's python3-h2). Prints
"h2_file_endpoint ready port=N" once it listens; --port 0 picks a free port.

For tests it can be told to misbehave, by flags or by a JSON control file
that is re-read when it changes (its keys override the flags):
  refuse_open  answer every open with this status instead of 200
  stall        request kinds ("open", "send", "close") never answered
  reset        request kinds answered with RST_STREAM
  drop_after   abort the connection once a send body reached this many bytes
  hangup       request kinds answered by shutting the TCP connection down
               (a FIN without TLS close_notify, as a crashed proxy would)
  silent       after the TLS handshake, read nothing and send nothing
  store_id_length  length of the store ids handed out (default 32)
"""

import argparse
import asyncio
import hashlib
import hmac
import json
import os
import secrets
import socket
import ssl
import sys
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from registry import Registry, device_sign  # noqa: E402

UPLOAD_PATH = "c/iot/sys/thing/file/upload"

# ---------------------------------------------------------------------------
# CRC-64/ECMA-182: polynomial 0x42F0E1EBA9EA3693, initial value 0, no bit
# reflection, no final xor ("123456789" gives 0x6C40DF5F0B497347).

_POLY = 0x42F0E1EBA9EA3693
_MASK = (1 << 64) - 1
_TOP = 1 << 63


def _shift1(r):
    return ((r << 1) ^ _POLY) & _MASK if r & _TOP else r << 1


def _make_table():
    table = []
    for i in range(256):
        c = i << 56
        for _ in range(8):
            c = _shift1(c)
        table.append(c)
    return table


_TABLE = _make_table()
# Byte j (0 = most significant) of every table entry, for bytes.translate.
_PLANES = [bytes((_TABLE[i] >> (56 - 8 * j)) & 0xFF for i in range(256)) for j in range(8)]


def crc64_update(crc, data):
    """Byte-at-a-time CRC; slow, used for short inputs and tails."""
    t = _TABLE
    for b in data:
        crc = t[((crc >> 56) ^ b) & 0xFF] ^ ((crc << 8) & _MASK)
    return crc


def _mul_xn_tables(n):
    """Byte-sliced tables multiplying a 64-bit remainder by x^n mod P."""
    r = 1
    for _ in range(n):
        r = _shift1(r)
    basis = []
    for _ in range(64):
        basis.append(r)
        r = _shift1(r)
    tables = []
    for j in range(8):
        base = 56 - 8 * j
        tab = [0] * 256
        for b in range(1, 256):
            low = b & -b
            tab[b] = tab[b ^ low] ^ basis[base + low.bit_length() - 1]
        tables.append(tab)
    return tables


def crc64_ecma(data, lanes=65536):
    """CRC of large inputs: `lanes` equal slices run in parallel as byte
    planes (bytes.translate and big-integer xor do the per-byte work in C),
    then the slice remainders are chained with CRC(A||B) = CRC(A)*x^8|B| +
    CRC(B)."""
    data = bytes(data)
    n = len(data)
    if n < 4 * lanes:
        return crc64_update(0, data)
    k = lanes
    width = n // k
    end = k * width

    def xor(a, b):
        return (int.from_bytes(a, "big") ^ int.from_bytes(b, "big")).to_bytes(k, "big")

    planes = [bytes(k)] * 8
    for t in range(width):
        idx = xor(planes[0], data[t:end:width])
        nxt = [xor(idx.translate(_PLANES[j]), planes[j + 1]) for j in range(7)]
        nxt.append(idx.translate(_PLANES[7]))
        planes = nxt
    m = _mul_xn_tables(8 * width)
    m0, m1, m2, m3, m4, m5, m6, m7 = m
    total = 0
    for lane in zip(*planes):
        c = total
        total = (m0[c >> 56] ^ m1[(c >> 48) & 255] ^ m2[(c >> 40) & 255] ^ m3[(c >> 32) & 255]
                 ^ m4[(c >> 24) & 255] ^ m5[(c >> 16) & 255] ^ m6[(c >> 8) & 255] ^ m7[c & 255]
                 ^ int.from_bytes(bytes(lane), "big"))
    return crc64_update(total, data[end:])


# ---------------------------------------------------------------------------

class Behaviour:
    """Misbehaviour switches: flags, overridden by the control file."""

    def __init__(self, args):
        self.base = {
            "refuse_open": args.refuse_open,
            "stall": list(args.stall),
            "reset": list(args.reset),
            "drop_after": args.drop_after,
            "hangup": list(args.hangup),
            "silent": args.silent,
            "store_id_length": args.store_id_length,
        }
        self.control = args.control
        self._stamp = None
        self._over = {}

    def get(self, key):
        if self.control:
            try:
                st = os.stat(self.control)
                stamp = (st.st_mtime_ns, st.st_size)
                if stamp != self._stamp:
                    with open(self.control, "r", encoding="utf-8") as f:
                        doc = json.load(f)
                    if isinstance(doc, dict):
                        self._over = doc
                        self._stamp = stamp
            except (OSError, ValueError):
                pass
        return self._over.get(key, self.base[key])


class Upload:
    def __init__(self, device, file_name, upload_id):
        self.device = device
        self.file_name = file_name
        self.upload_id = upload_id
        self.data = bytearray()


class Endpoint:
    def __init__(self, args):
        self.registry = Registry(args.registry)
        self.store = args.store
        self.behaviour = Behaviour(args)
        self.window = args.window
        self.streams = {}   # data stream id -> Upload
        self.uploads = {}   # upload id -> Upload (resumable until closed)
        os.makedirs(self.store, exist_ok=True)

    def log(self, text):
        print(text, flush=True)

    # Each handler returns (status, extra response headers).

    def open(self, h):
        refuse = int(self.behaviour.get("refuse_open") or 0)
        if refuse:
            return refuse, []
        pk = h.get("x-auth-param-product-key", "")
        dn = h.get("x-auth-param-device-name", "")
        secret = self.registry.secret(pk, dn)
        sign = h.get("x-auth-param-sign", "")
        if (secret is None or h.get("x-auth-name") != "devicename"
                or h.get("x-auth-param-signmethod") != "hmacsha256"
                or h.get("x-auth-param-client-id") != "%s.%s" % (pk, dn)
                or not hmac.compare_digest(sign.encode(), device_sign(pk, dn, secret).encode())):
            self.log("open refused: bad authentication for %s.%s" % (pk, dn))
            return 403, []
        file_name = h.get("x-file-name")
        if not file_name:
            return 400, []
        upload = None
        if h.get("x-file-overwrite") != "1" and h.get("x-file-upload-id"):
            upload = self.uploads.get(h["x-file-upload-id"])
            if upload is None or upload.device != (pk, dn):
                return 404, []
        if upload is None:
            upload = Upload((pk, dn), file_name, secrets.token_hex(16))
            self.uploads[upload.upload_id] = upload
        stream_id = secrets.token_hex(16)
        self.streams[stream_id] = upload
        self.log("open device=%s.%s file=%s stream=%s" % (pk, dn, file_name, stream_id))
        return 200, [("x-data-stream-id", stream_id), ("x-file-upload-id", upload.upload_id),
                     ("x-next-append-position", str(len(upload.data)))]

    def note_latest(self, upload, store_id):
        """Notes the newest store id of each file name per device in
        store/latest/, so the cloud knows a device's group files while the
        device is away."""
        pk, dn = upload.device
        doc = {"product_key": pk, "device_name": dn, "file": upload.file_name, "store_id": store_id,
               "time": time.time()}
        key = hashlib.sha256(json.dumps([pk, dn, upload.file_name]).encode()).hexdigest()
        path = os.path.join(self.store, "latest", key + ".json")
        try:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path + ".part", "w", encoding="utf-8") as f:
                json.dump(doc, f)
            os.replace(path + ".part", path)
        except OSError as e:
            self.log("could not note the latest %s: %s" % (upload.file_name, e))

    def stored(self, store_id):
        """The bytes stored under store_id, or None."""
        if not store_id or not all(c in "0123456789abcdef" for c in store_id):
            return None
        try:
            with open(os.path.join(self.store, store_id), "rb") as f:
                return f.read()
        except OSError:
            return None

    def _upload_of(self, h):
        upload = self.streams.get(h.get("x-data-stream-id", ""))
        if upload is None:
            return None
        uid = h.get("x-file-upload-id")
        if uid is not None and uid != upload.upload_id:
            return None
        return upload

    def send(self, h, body):
        upload = self._upload_of(h)
        if upload is None:
            return 404, []
        length = h.get("content-length")
        if length is not None and length != str(len(body)):
            return 400, []
        upload.data += body
        return 200, [("x-next-append-position", str(len(upload.data)))]

    def close(self, h):
        upload = self._upload_of(h)
        if upload is None:
            return 404, []
        del self.streams[h["x-data-stream-id"]]
        self.uploads.pop(upload.upload_id, None)
        n = int(self.behaviour.get("store_id_length") or 32)
        store_id = (secrets.token_hex((n + 1) // 2))[:n]
        data = bytes(upload.data)
        path = os.path.join(self.store, store_id)
        with open(path + ".part", "wb") as f:
            f.write(data)
        os.replace(path + ".part", path)
        crc = str(crc64_ecma(data))
        self.note_latest(upload, store_id)
        self.log("stored store_id=%s file=%s size=%d crc64=%s" % (store_id, upload.file_name, len(data), crc))
        return 200, [("x-file-store-id", store_id), ("x-file-crc64ecma", crc)]


class Request:
    def __init__(self, kind, headers):
        self.kind = kind
        self.headers = headers
        self.body = bytearray()


class H2Protocol(asyncio.Protocol):
    def __init__(self, endpoint):
        self.ep = endpoint
        self.transport = None
        self.conn = None
        self.requests = {}
        self.outgoing = {}  # stream id -> bytes of a read-back not yet sent
        self.silent = False

    def connection_made(self, transport):
        self.transport = transport
        tls = transport.get_extra_info("ssl_object")
        if tls is not None:
            self.ep.log("connection: %s %s alpn=%s" % (tls.version(), tls.cipher()[0], tls.selected_alpn_protocol()))
        self.silent = bool(self.ep.behaviour.get("silent"))
        if self.silent:
            self.ep.log("connection: silent")
            return
        config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8",
                                           validate_inbound_headers=False)
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        w = self.ep.window
        if w != 65535:
            self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: w})
            if w > 65535:
                self.conn.increment_flow_control_window(w - 65535)
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.transport.write(data)

    def data_received(self, data):
        if self.silent or self.conn is None:
            return
        try:
            events = self.conn.receive_data(data)
        except h2.exceptions.ProtocolError as e:
            self.ep.log("protocol error: %s" % e)
            self.flush()
            self.transport.close()
            return
        for ev in events:
            if self.silent:
                return
            if isinstance(ev, h2.events.RequestReceived):
                self.on_request(ev.stream_id, ev.headers)
            elif isinstance(ev, h2.events.DataReceived):
                self.on_data(ev)
            elif isinstance(ev, h2.events.StreamEnded):
                self.on_end(ev.stream_id)
            elif isinstance(ev, h2.events.StreamReset):
                self.requests.pop(ev.stream_id, None)
                self.outgoing.pop(ev.stream_id, None)
            elif isinstance(ev, h2.events.WindowUpdated):
                self.send_pending()
            elif isinstance(ev, h2.events.ConnectionTerminated):
                self.transport.close()
                return
            if self.transport.is_closing():
                return
        self.flush()

    def on_request(self, stream_id, headers):
        h = {}
        for name, value in headers:
            h[name.lower()] = value
        path = h.get(":path", "")
        kind = None
        for k in ("open", "send", "close"):
            if path == "/stream/%s/%s" % (k, UPLOAD_PATH):
                kind = k
        if h.get(":method") == "GET" and path.startswith("/files/"):
            self.read_back(stream_id, path[len("/files/"):])
            return
        if h.get(":method") != "POST" or kind is None:
            self.respond(stream_id, 404, [])
            return
        if kind in self.ep.behaviour.get("hangup"):
            self.ep.log("hanging up on %s" % kind)
            sock = self.transport.get_extra_info("socket")
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.silent = True
            return
        if kind in self.ep.behaviour.get("reset"):
            self.ep.log("reset %s" % kind)
            self.conn.reset_stream(stream_id, h2.errors.ErrorCodes.INTERNAL_ERROR)
            return
        self.requests[stream_id] = Request(kind, h)

    def on_data(self, ev):
        req = self.requests.get(ev.stream_id)
        try:
            self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        except h2.exceptions.StreamClosedError:
            pass
        if req is None:
            return
        req.body += ev.data
        drop = int(self.ep.behaviour.get("drop_after") or 0)
        if req.kind == "send" and drop and len(req.body) >= drop:
            self.ep.log("dropping connection after %d bytes" % len(req.body))
            self.transport.abort()

    def on_end(self, stream_id):
        req = self.requests.pop(stream_id, None)
        if req is None:
            return
        if req.kind in self.ep.behaviour.get("stall"):
            self.ep.log("stalling %s" % req.kind)
            return
        if req.kind == "open":
            status, extra = self.ep.open(req.headers)
        elif req.kind == "send":
            status, extra = self.ep.send(req.headers, req.body)
        else:
            status, extra = self.ep.close(req.headers)
        self.respond(stream_id, status, extra)

    def read_back(self, stream_id, store_id):
        data = self.ep.stored(store_id)
        if data is None:
            self.respond(stream_id, 404, [])
            return
        self.ep.log("read back store_id=%s size=%d" % (store_id, len(data)))
        self.conn.send_headers(stream_id, [(":status", "200"), ("content-length", str(len(data)))],
                               end_stream=not data)
        if data:
            self.outgoing[stream_id] = memoryview(data)
            self.send_pending()

    def send_pending(self):
        """Sends what the flow-control windows allow of each read-back."""
        for stream_id in list(self.outgoing):
            rest = self.outgoing[stream_id]
            try:
                while rest:
                    room = min(self.conn.local_flow_control_window(stream_id), self.conn.max_outbound_frame_size)
                    if room <= 0:
                        break
                    chunk, rest = rest[:room], rest[room:]
                    self.conn.send_data(stream_id, bytes(chunk), end_stream=not rest)
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                rest = None
            if rest:
                self.outgoing[stream_id] = rest
            else:
                del self.outgoing[stream_id]

    def respond(self, stream_id, status, extra):
        try:
            self.conn.send_headers(stream_id, [(":status", str(status))] + extra, end_stream=True)
        except h2.exceptions.StreamClosedError:
            pass

    def connection_lost(self, exc):
        self.requests.clear()
        self.outgoing.clear()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0, help="0 picks a free port")
    ap.add_argument("--cert", required=True, help="server certificate (PEM)")
    ap.add_argument("--key", required=True, help="server private key (PEM)")
    ap.add_argument("--registry", required=True, help="device registry JSON")
    ap.add_argument("--store", required=True, help="folder of the stored files")
    ap.add_argument("--window", type=int, default=16 << 20,
                    help="receive window per stream and for the connection (65535 is the protocol's default)")
    ap.add_argument("--control", help="JSON control file, re-read when it changes")
    ap.add_argument("--refuse-open", type=int, default=0, metavar="STATUS")
    ap.add_argument("--stall", action="append", default=[], choices=["open", "send", "close"])
    ap.add_argument("--reset", action="append", default=[], choices=["open", "send", "close"])
    ap.add_argument("--drop-after", type=int, default=0, metavar="BYTES")
    ap.add_argument("--hangup", action="append", default=[], choices=["open", "send", "close"])
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--store-id-length", type=int, default=32)
    ap.add_argument("--selftest", action="store_true", help="check the CRC code and exit")
    args = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.set_alpn_protocols(["h2"])
    endpoint = Endpoint(args)

    async def serve():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(lambda: H2Protocol(endpoint), args.host, args.port, ssl=ctx)
        port = server.sockets[0].getsockname()[1]
        print("h2_file_endpoint ready port=%d" % port, flush=True)
        async with server:
            await server.serve_forever()

    try:
        asyncio.run(serve())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    if "--selftest" in sys.argv:
        import random
        assert crc64_update(0, b"123456789") == 0x6C40DF5F0B497347
        for n in (0, 1, 1000, 4 * 256, 4 * 256 + 77, 300000):
            d = random.randbytes(n)
            assert crc64_ecma(d, lanes=256) == crc64_update(0, d), n
        print("selftest ok")
        sys.exit(0)
    main()
