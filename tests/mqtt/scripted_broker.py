"""A byte-level MQTT peer that plays a fixed script, for what a real broker
never sends. Usage: scripted_broker.py PORT STEP...

Options, before the steps:
  rcvbuf:BYTES      receive buffer of accepted connections (a peer slow to read)
  tls:CERT,KEY      speak TLS with that certificate and key

Steps (run in order on the current connection):
  accept            wait for the next client connection
  recv              read one MQTT packet; printed as "RX <hex>"
  send:HEX          send bytes
  slow:HEX          send bytes one at a time, 20 ms apart
  sleep:MS          pause
  quiet:MS          expect nothing for MS ms: "QUIET", or "NOISE <hex>"
  close             close the connection (FIN)
  close_notify      TLS only: send close_notify, then close
  wait_close        read until the client closes; printed as "CLOSED"
  loop              go back to the first step
The script starts with "READY" on standard output once it listens.
"""
import socket
import ssl
import sys
import time


def out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_packet(conn):
    first = read_exact(conn, 1)
    raw = first
    length, mult = 0, 1
    for _ in range(4):
        b = read_exact(conn, 1)
        raw += b
        length += (b[0] & 0x7F) * mult
        mult *= 128
        if b[0] & 0x80 == 0:
            break
    return raw + read_exact(conn, length)


def main():
    port = int(sys.argv[1])
    steps = sys.argv[2:]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tls = None
    while steps and steps[0].split(":")[0] in ("rcvbuf", "tls"):
        key, value = steps.pop(0).split(":", 1)
        if key == "rcvbuf":
            # Set before listen(): the window scale is agreed in the handshake.
            srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(value))
        else:
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(*value.split(","))
    srv.bind(("127.0.0.1", port))
    srv.listen(8)
    out("READY")
    conn = None
    i = 0
    while i < len(steps):
        step = steps[i]
        i += 1
        try:
            if step == "accept":
                if conn:
                    conn.close()
                conn, _ = srv.accept()
                if tls:
                    conn = tls.wrap_socket(conn, server_side=True)
                out("ACCEPTED")
            elif step == "recv":
                out("RX " + read_packet(conn).hex())
            elif step.startswith("send:"):
                conn.sendall(bytes.fromhex(step[5:]))
            elif step.startswith("slow:"):
                for b in bytes.fromhex(step[5:]):
                    conn.sendall(bytes([b]))
                    time.sleep(0.02)
            elif step.startswith("sleep:"):
                time.sleep(int(step[6:]) / 1000.0)
            elif step.startswith("quiet:"):
                conn.settimeout(int(step[6:]) / 1000.0)
                try:
                    data = conn.recv(65536)
                    out("NOISE " + data.hex() if data else "CLOSED")
                except socket.timeout:
                    out("QUIET")
                conn.settimeout(None)
            elif step == "close_notify":
                conn.setblocking(False)
                try:
                    conn.unwrap()  # sends close_notify; the answer is not awaited
                except (ssl.SSLError, OSError):
                    pass
                conn.close()
                conn = None
                out("CLOSED_BY_PEER")
            elif step == "close":
                conn.close()
                conn = None
                out("CLOSED_BY_PEER")
            elif step == "wait_close":
                while conn.recv(4096):
                    pass
                out("CLOSED")
            elif step == "loop":
                i = 0
        except (EOFError, ConnectionError, OSError, AttributeError):
            out("CLOSED")
            if conn:
                conn.close()
                conn = None
    out("DONE")
    time.sleep(30)


if __name__ == "__main__":
    main()
