"""Scripted loopback peer for the network port tests.

usage: tcp_peer.py MODE PORT [CERT KEY]

Plain TCP modes:
  echo       send back whatever arrives
  slow       send b"0123456789" in 2-byte pieces, 150 ms apart, then stay open
  sendclose  send b"bye" and close
  silent     read and never answer
  noread     never read (small receive buffer), so the client's sends back up
  reset      reset the connection (RST) right after accepting
  garbage    answer the first bytes with text that is not a TLS record
TLS modes (CERT and KEY of the server):
  tls-close       handshake, then send the close notification
  tls-data-close  handshake, then b"bye" and the close notification in one write
  tls-fin         handshake, then b"bye" and a TCP FIN without close notification
  tls-reset       handshake, then reset the connection
  tls-garbage     handshake, then write non-TLS bytes onto the socket

Prints "ready" once listening; serves connections until killed.
"""
import os
import socket
import ssl
import struct
import sys
import threading
import time


def hold(conn):
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def serve_plain(mode, conn):
    if mode == "echo":
        while True:
            data = conn.recv(65536)
            if not data:
                break
            conn.sendall(data)
    elif mode == "slow":
        for i in range(0, 10, 2):
            conn.sendall(b"0123456789"[i:i + 2])
            time.sleep(0.15)
        hold(conn)
    elif mode == "sendclose":
        conn.sendall(b"bye")
    elif mode == "silent":
        hold(conn)
    elif mode == "noread":
        time.sleep(30)
    elif mode == "reset":
        reset(conn)
        return
    elif mode == "garbage":
        conn.recv(65536)
        conn.sendall(b"HTTP/1.1 400 Bad Request\r\n\r\n")
        hold(conn)
    conn.close()


def tls_over_memory(conn, ctx):
    """Server handshake through memory buffers, so that the records the
    session makes afterwards can be written to the socket in one piece."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_side=True)
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            conn.sendall(outgoing.read())
            data = conn.recv(65536)
            if not data:
                raise OSError("closed during the handshake")
            incoming.write(data)
    conn.sendall(outgoing.read())
    return tls, outgoing


def serve_tls(mode, conn, ctx):
    if mode == "tls-data-close":
        try:
            tls, outgoing = tls_over_memory(conn, ctx)
            tls.write(b"bye")
            try:
                tls.unwrap()
            except ssl.SSLWantReadError:
                pass
            conn.sendall(outgoing.read())
            hold(conn)
        except (ssl.SSLError, OSError):
            pass
        conn.close()
        return
    try:
        tls = ctx.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError):
        conn.close()
        return
    if mode == "tls-close":
        try:
            tls.unwrap()
        except (ssl.SSLError, OSError):
            pass
        time.sleep(2)
        conn.close()
    elif mode == "tls-fin":
        tls.sendall(b"bye")
        tls.shutdown(socket.SHUT_WR)  # the socket's, not the session's: no close notification
        hold(tls)
        tls.close()
    elif mode == "tls-reset":
        reset(tls)
    elif mode == "tls-garbage":
        os.write(tls.fileno(), b"GARBAGE, NOT A TLS RECORD")
        time.sleep(2)
        tls.close()


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    ctx = None
    if mode.startswith("tls-"):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if mode == "noread":
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    print("ready", flush=True)
    while True:
        conn, _ = listener.accept()
        target = serve_tls if ctx else serve_plain
        args = (mode, conn, ctx) if ctx else (mode, conn)
        threading.Thread(target=target, args=args, daemon=True).start()


if __name__ == "__main__":
    main()
