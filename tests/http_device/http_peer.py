"""HTTPS test peer of the HTTP device client.

/auth answers a token only to a request signed with the device secret (the
signature is recomputed here with the standard library's HMAC); /topic/...
checks the token header. Other paths misbehave on purpose (see answer()), and
/topic/raw/NAME answers the bytes of RAW[NAME] whatever the request was.

usage: http_peer.py PORT CERT KEY PRODUCT_KEY DEVICE_NAME DEVICE_SECRET
"""
import hashlib
import hmac
import itertools
import json
import socket
import socketserver
import ssl
import sys
import threading
import time

port, cert, key, product_key, device_name, device_secret = sys.argv[1:7]

lock = threading.Lock()
tokens = set()
token_serial = itertools.count(1)
conn_serial = itertools.count(1)
last_auth_path = ""


def expected_sign(pk, dn):
    text = "clientId%s.%sdeviceName%sproductKey%s" % (pk, dn, dn, pk)
    return hmac.new(device_secret.encode(), text.encode(), hashlib.sha256).hexdigest().upper()


def response(status, body, headers=(), length=True):
    reason = {200: "OK", 400: "Bad Request", 403: "Forbidden"}.get(status, "X")
    head = "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\n" % (status, reason)
    for k, v in headers:
        head += "%s: %s\r\n" % (k, v)
    if length:
        head += "Content-Length: %d\r\n" % len(body)
    return head.encode() + b"\r\n" + body


def head(status_line, *lines):
    return ("%s\r\n" % status_line + "".join("%s\r\n" % line for line in lines) + "\r\n").encode()


OK = "HTTP/1.1 200 OK"

# Answers no well-behaved server sends: NAME -> (bytes, what follows: "keep"
# the connection or a "fin" without TLS close_notify).
RAW = {
    "two-lengths": (head(OK, "Content-Length: 5", "Content-Length: 7") + b"hello12", "keep"),
    "same-lengths": (head(OK, "Content-Length: 5", "Content-Length: 5, 5") + b"hello", "keep"),
    "bad-length": (head(OK, "Content-Length: 5x") + b"hello", "keep"),
    "length-and-chunked": (head(OK, "Content-Length: 5", "Transfer-Encoding: chunked")
                           + b"5\r\nhello\r\n0\r\n\r\n", "keep"),
    "continue": (head("HTTP/1.1 100 Continue") + head(OK, "Content-Length: 5") + b"hello", "keep"),
    "early-hints": (head("HTTP/1.1 103 Early Hints", "Link: </a>", "Content-Length: 9")
                    + head(OK, "Content-Length: 5") + b"hello", "keep"),
    "switching": (head("HTTP/1.1 101 Switching Protocols", "Upgrade: x") + b"hello", "keep"),
    "http-named-header": (head(OK, "Http-Trace: 404", "Content-Length: 5") + b"hello", "keep"),
    "second-status-line": (head(OK, "HTTP/1.1 404 Not Found", "Content-Length: 5") + b"hello", "keep"),
    "no-status-line": (head("Content-Length: 5") + b"hello", "keep"),
    "space-before-colon": (head(OK, "Content-Length : 5") + b"hello", "keep"),
    "loose-spacing": (head(OK, "content-length:5 ", "X-Tab:\tv") + b"hello", "keep"),
    # A complete answer followed by a second one nobody asked for.
    "stale-answer": (head(OK, "Content-Length: 10") + b'{"code":0}'
                     + head(OK, "Content-Length: 14") + b'{"code":20001}', "keep"),
    "hangup-head": (b"HTTP/1.1 200 OK\r\nContent-", "fin"),
    "hangup-body": (head(OK, "Content-Length: 10") + b"hel", "fin"),
}


def auth(path, body):
    global last_auth_path
    with lock:
        last_auth_path = path
    if not path.startswith("/auth?_v=dur-u-4.0.0&"):
        return response(400, b'{"code":400,"message":"version"}')
    try:
        doc = json.loads(body)
    except ValueError:
        return response(400, b'{"code":400,"message":"json"}')
    pk, dn = doc.get("productKey", ""), doc.get("deviceName", "")
    ok = (doc.get("clientId") == "%s.%s" % (pk, dn) and doc.get("signmethod") == "hmacsha256"
          and pk == product_key and dn in (device_name, "notoken", "badtoken", "esctoken", "ctltoken")
          and hmac.compare_digest(doc.get("sign", ""), expected_sign(pk, dn)))
    if not ok:
        return response(403, b'{"code":20000,"message":"sign check failed"}')
    if dn == "notoken":
        return response(200, b'{"code":0,"info":{},"message":"success"}')
    if dn == "badtoken":
        return response(200, b'{"code":0,"info":{"token":"abc\r\nX-Injected: 1"},"message":"success"}')
    if dn == "ctltoken":  # escapes that decode to CR LF
        return response(200, b'{"code":0,"info":{"token":"abc\\r\\nX-Injected: 1"},"message":"success"}')
    if dn == "esctoken":  # a decoy inside a string, space around the colon, every kind of escape
        with lock:
            tokens.add('t"o/kA\\z\U0001F600')
        return response(200, b'{"message":"a \\"token\\": \\"decoy\\"","info":{"token" : '
                             b'"t\\"o\\/k\\u0041\\\\z\\uD83D\\uDE00"}}')
    token = "tok%d" % next(token_serial)
    with lock:
        tokens.add(token)
    return response(200, json.dumps({"code": 0, "info": {"token": token}, "message": "success"},
                                    separators=(",", ":")).encode())


def answer(conn_id, path, headers, body, sock):
    """Bytes to send back, or None to send nothing and keep the connection."""
    if path.startswith("/auth"):
        return auth(path, body)
    if not path.startswith("/topic/"):
        return response(400, b'{"code":400}')
    topic = path[len("/topic"):]
    if topic == "/stall-head":
        time.sleep(3)
        return None
    if topic == "/stall-body":
        sock.sendall(response(200, b"0123456789")[:-8])
        time.sleep(3)
        return None
    with lock:
        token_ok = headers.get("password") in tokens
    if not token_ok:
        return response(200, b'{"code":20001,"message":"token invalid"}')
    if topic.startswith("/raw/"):
        return RAW[topic[len("/raw/"):]]
    if topic == "/conn-close":
        return response(200, json.dumps({"code": 0, "conn": conn_id}, separators=(",", ":")).encode(),
                        headers=[("Connection", "close")])
    if topic == "/expire":
        return response(200, b'{"code":20003,"message":"token expired"}')
    if topic == "/revoke":
        with lock:
            tokens.clear()
        return response(200, b'{"code":0}')
    if topic == "/last-auth":
        with lock:
            return response(200, json.dumps({"code": 0, "path": last_auth_path}, separators=(",", ":")).encode())
    if topic == "/nolength":
        return response(200, b'{"code":0,"data":"to the end"}', length=False)
    if topic.startswith("/header/"):
        n = int(topic[len("/header/"):])
        return response(200, b'{"code":0}', headers=[("X-Long", "a" * (n - len("X-Long: ")))])
    reply = {"code": 0, "topic": topic, "payload": body.decode("latin-1"), "conn": conn_id,
             "connection": headers.get("connection", ""), "type": headers.get("content-type", "")}
    return response(200, json.dumps(reply, separators=(",", ":")).encode(), headers=[("X-Topic", topic)])


def read_request(f):
    line = f.readline()
    if not line:
        return None
    method, path, _ = line.decode().split(" ", 2)
    headers = {}
    while True:
        h = f.readline()
        if h in (b"\r\n", b""):
            break
        k, v = h.decode().split(":", 1)
        headers[k.strip().lower()] = v.strip()
    body = f.read(int(headers.get("content-length", "0")))
    return method, path, headers, body


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn_id = next(conn_serial)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        try:
            sock = ctx.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        f = sock.makefile("rb")
        try:
            while True:
                req = read_request(f)
                if req is None:
                    return
                method, path, headers, body = req
                print("REQ", conn_id, method, path, flush=True)
                out = answer(conn_id, path, headers, body, sock)
                after = "keep"
                if isinstance(out, tuple):
                    out, after = out
                if out is not None:
                    sock.sendall(out)
                if after == "fin":
                    sock.shutdown(socket.SHUT_RDWR)  # the socket's: no close_notify
                    return
                if out is None or path == "/topic/nolength" or headers.get("connection") == "close":
                    return
        except (ssl.SSLError, OSError, ValueError):
            return
        finally:
            try:
                sock.close()
            except OSError:
                pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


with Server(("127.0.0.1", int(port)), Handler) as server:
    print("READY", flush=True)
    server.serve_forever()
