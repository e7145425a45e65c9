#!/usr/bin/python3
"""Content server: serves the files of a folder over HTTP/1.1, on TLS when a
certificate is given. Used by the tests, the benchmark and the demo as the
server of sync descriptions and face pictures.

    content_server.py --root DIR [--port N] [--host ADDR] [--cert CRT --key KEY] [--verbose]

--port 0 (the default) picks a free port. When listening, one line is
printed and flushed:  content_server ready port=<N>

GET /<path> answers 200 with the file and a Content-Length, or 404. The path
is percent-decoded (UTF-8) into the file name.
Query parameters change how the answer is sent (combine as needed):

    chunk=N     Transfer-Encoding: chunked, chunks of N bytes (N >= 1)
    nolength=1  neither Content-Length nor chunked; the connection closes
    cut=N       announce the whole body but close after N body bytes
    stall=N     send N body bytes (after the head), then send nothing more
                and keep the connection open until the client goes
    raw=1       the file is a complete response (head and body) sent as is,
                then the connection closes

POST answers 200 with the request body (Content-Length or chunked) echoed
back with a Content-Length. With --registry the server is also the HTTP
device API: POST /auth with a device's signed identity answers a token, and
POST /topic/<topic> with that token in the "Password" header accepts a
payload for one of the device's topics (logged as "device post ..."). GET /_stats answers {"connections": N}, the
number of connections accepted so far.
A client that never finishes the TLS handshake only holds its own thread.
"""

import argparse
import hmac
import http.server
import itertools
import json
import os
import secrets
import socket
import socketserver
import ssl
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from registry import Registry, device_sign  # noqa: E402

BLOCK = 64 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body go out in separate writes; with Nagle on, a body
    # smaller than one loopback segment waits for the client's delayed ACK of
    # the head (about 40 ms a response).
    disable_nagle_algorithm = True

    def version_string(self):
        return "content_server"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("content_server: " + (fmt % args) + "\n")

    def _file(self, path):
        root = self.server.root
        # The request line was read as Latin-1: back to its bytes, then
        # percent-decoded, so "%C3%AB" and a raw UTF-8 "\u00eb" name the same file.
        name = os.fsdecode(urllib.parse.unquote_to_bytes(path.encode("latin-1", "replace")))
        full = os.path.realpath(os.path.join(root, name.lstrip("/")))
        if not (full == root or full.startswith(root + os.sep)) or not os.path.isfile(full):
            return None
        return full

    def _send_404(self):
        body = b"not found\n"
        self.send_response(404)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _body_blocks(self, full, limit=None):
        sent = 0
        with open(full, "rb") as f:
            while limit is None or sent < limit:
                want = BLOCK if limit is None else min(BLOCK, limit - sent)
                data = f.read(want)
                if not data:
                    break
                sent += len(data)
                yield data

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query).items()}
        if url.path == "/_stats":
            body = b'{"connections": %d}' % self.server.connections
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        full = self._file(url.path)
        if full is None:
            self._send_404()
            return
        if q.get("raw") == "1":
            with open(full, "rb") as f:
                self.wfile.write(f.read())
            self.close_connection = True
            return
        size = os.path.getsize(full)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if "chunk" in q:
            n = max(1, int(q["chunk"]))
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            with open(full, "rb") as f:
                out = []
                pending = 0
                while True:
                    data = f.read(n)
                    if not data:
                        break
                    out.append(b"%x\r\n" % len(data) + data + b"\r\n")
                    pending += len(data)
                    if pending >= BLOCK:
                        self.wfile.write(b"".join(out))
                        out, pending = [], 0
                out.append(b"0\r\n\r\n")
                self.wfile.write(b"".join(out))
            return
        if q.get("nolength") == "1":
            self.send_header("Connection", "close")
            self.end_headers()
            for data in self._body_blocks(full):
                self.wfile.write(data)
            self.close_connection = True
            return
        self.send_header("Content-Length", str(size))
        self.end_headers()
        if "cut" in q:
            for data in self._body_blocks(full, int(q["cut"])):
                self.wfile.write(data)
            self.wfile.flush()
            self.close_connection = True
            return
        if "stall" in q:
            for data in self._body_blocks(full, int(q["stall"])):
                self.wfile.write(data)
            self.wfile.flush()
            self._stall()
            return
        for data in self._body_blocks(full):
            self.wfile.write(data)

    def _read_chunked(self):
        parts = []
        while True:
            size = int(self.rfile.readline().split(b";")[0].strip(), 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return b"".join(parts)
            parts.append(self.rfile.read(size))
            self.rfile.readline()

    def do_POST(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            body = self._read_chunked()
        else:
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n) if n > 0 else b""
        api = self.server.device_api
        path = urllib.parse.urlsplit(self.path).path
        if api is not None and path == "/auth":
            status, body = api.auth(body)
        elif api is not None and path.startswith("/topic/"):
            status, body = api.post(path[len("/topic"):], self.headers.get("Password", ""), body)
        else:
            status = 200
        self._send_json(status, body)

    def _send_json(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _stall(self):
        # Wait for the client to go away (or the server to stop).
        self.close_connection = True
        sock = self.connection
        while not self.server.stopping.is_set():
            try:
                sock.settimeout(0.5)
                if not sock.recv(1):
                    return
            except (socket.timeout, TimeoutError):
                continue
            except (OSError, ssl.SSLError):
                return


class DeviceApi:
    """The HTTP device API: tokens for signed identities, posts to the
    token holder's own topics."""

    def __init__(self, registry):
        self.registry = registry
        self.lock = threading.Lock()
        self.tokens = {}  # token -> (product key, device name)
        self.message_ids = itertools.count(1)

    @staticmethod
    def _answer(status, doc):
        return status, json.dumps(doc, separators=(",", ":")).encode()

    def auth(self, body):
        try:
            doc = json.loads(body)
            pk, dn, sign = doc["productKey"], doc["deviceName"], doc["sign"]
            ok = isinstance(sign, str) and doc.get("clientId") == "%s.%s" % (pk, dn)
        except (ValueError, KeyError, TypeError):
            return self._answer(400, {"code": 400, "message": "malformed identity"})
        secret = self.registry.secret(pk, dn) if ok else None
        if secret is None or not hmac.compare_digest(sign.encode(), device_sign(pk, dn, secret).encode()):
            print("device auth refused for %s/%s" % (pk, dn), flush=True)
            return self._answer(403, {"code": 20000, "message": "sign check failed"})
        token = secrets.token_hex(16)
        with self.lock:
            self.tokens[token] = (pk, dn)
        print("device auth %s/%s" % (pk, dn), flush=True)
        return self._answer(200, {"code": 0, "info": {"token": token}, "message": "success"})

    def post(self, topic, token, body):
        with self.lock:
            device = self.tokens.get(token)
        if device is None:
            return self._answer(200, {"code": 20001, "message": "token is invalid"})
        parts = topic.split("/")
        owner = tuple(parts[2:4]) if parts[1:2] == ["sys"] else tuple(parts[1:3])
        if owner != device:
            return self._answer(403, {"code": 40300, "message": "topic of another device"})
        mid = next(self.message_ids)
        print("device post %s/%s topic=%s bytes=%d: %s" % (device[0], device[1], topic, len(body),
                                                           body[:200].decode("utf-8", "replace")), flush=True)
        return self._answer(200, {"code": 0, "data": {"messageId": mid}, "message": "success"})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # socketserver's default backlog of 5 drops the SYNs of a client that
    # opens several connections at once; each then waits a second for its
    # retransmission.
    request_queue_size = 128

    def __init__(self, addr, root, context, verbose, registry=None):
        self.root = os.path.realpath(root)
        self.device_api = DeviceApi(Registry(registry)) if registry else None
        self.context = context
        self.verbose = verbose
        self.stopping = threading.Event()
        self.connections = 0
        self.lock = threading.Lock()
        super().__init__(addr, Handler)

    def finish_request(self, request, client_address):
        with self.lock:
            self.connections += 1
        # The handshake runs on the connection's own thread, so a client that
        # never finishes it cannot hold up the others.
        if self.context is not None:
            try:
                request.settimeout(30)
                request = self.context.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (OSError, ssl.SSLError) as e:
                if self.verbose:
                    sys.stderr.write("content_server: handshake failed: %s\n" % e)
                request.close()
                return
        try:
            super().finish_request(request, client_address)
        except (OSError, ssl.SSLError):
            pass

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def main():
    ap = argparse.ArgumentParser(description="HTTP/1.1 content server for tests and the demo.")
    ap.add_argument("--root", required=True, help="folder to serve")
    ap.add_argument("--port", type=int, default=0, help="TCP port (0 = pick a free one)")
    ap.add_argument("--host", default="127.0.0.1", help="listen address")
    ap.add_argument("--cert", help="server certificate (PEM); TLS when given")
    ap.add_argument("--key", help="private key of --cert (PEM)")
    ap.add_argument("--verbose", action="store_true", help="log requests to stderr")
    ap.add_argument("--registry", help="device registry JSON: also serve the HTTP device API")
    a = ap.parse_args()

    context = None
    if a.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(a.cert, a.key)

    server = Server((a.host, a.port), a.root, context, a.verbose, a.registry)
    print("content_server ready port=%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.stopping.set()
        server.server_close()


if __name__ == "__main__":
    main()
