#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that injects network faults and shapes latency.

Every accepted connection is forwarded to --target. A line-based control port
changes what happens to the bytes: one-way delay, a bandwidth cap shared by all
connections, stalls, delivery in small pieces, a cut or silent drop after N
bytes, resets, refused connections. Byte order is always kept.

Once listening it prints "READY <listen_port> <control_port>" on stdout.
Control commands (DIR is up = client to target, down = target to client, or
both), one reply line each ("ok ..." or "err <reason>"):
  delay DIR MS | rate DIR BPS | stall DIR MS (-1: until resume) | resume
  pieces DIR N [GAP_MS] | cut DIR N [rst] | drop DIR N | reset
  refuse on|off | stats | clear
"""
import argparse
import asyncio
import json
import math
import socket
import struct
import sys
import time

DIRS = ("up", "down")
READ_SIZE = 65536
RATE_SLICE = 16384


class Direction:
    """Settings shared by every connection for one direction."""

    def __init__(self):
        self.clear()
        self.link_free_at = 0.0  # when the capped link can take the next byte

    def clear(self):
        self.delay = 0.0
        self.rate = 0
        self.stall_until = 0.0
        self.pieces = 0
        self.piece_gap = 0.001


class Pump:
    """One direction of one connection: reads into a bounded queue, writes
    each chunk when its delay, the stall and the link's rate allow."""

    def __init__(self, proxy, conn, name, reader, writer):
        self.proxy, self.conn, self.name = proxy, conn, name
        self.reader, self.writer = reader, writer
        self.queue = asyncio.Queue()
        self.pending = 0
        self.room = asyncio.Event()
        self.room.set()
        self.cut_left = None
        self.cut_rst = False
        self.drop_left = None
        self.dropping = False

    @property
    def settings(self):
        return self.proxy.dirs[self.name]

    async def read_loop(self):
        try:
            while True:
                await self.room.wait()
                data = await self.reader.read(READ_SIZE)
                if not data:
                    break
                self.pending += len(data)
                if self.pending >= self.proxy.max_pending:
                    self.room.clear()
                await self.queue.put((time.monotonic(), data))
        except (ConnectionError, OSError):
            pass
        await self.queue.put((time.monotonic(), None))

    async def _wait_until_sendable(self, arrived):
        while True:
            s = self.settings
            now = time.monotonic()
            wait = max(arrived + s.delay - now, s.stall_until - now)
            if wait <= 0:
                return
            await asyncio.sleep(min(wait, 0.01))

    async def _write(self, data):
        s = self.settings
        if self.dropping:
            return
        if self.drop_left is not None:
            keep = data[: self.drop_left]
            self.drop_left -= len(keep)
            if self.drop_left == 0:
                self.dropping = True
            data = keep
        if self.cut_left is not None:
            data = data[: self.cut_left]
            self.cut_left -= len(data)
        step = s.pieces or (RATE_SLICE if s.rate else len(data)) or 1
        for i in range(0, len(data), step):
            piece = data[i : i + step]
            if s.rate:
                now = time.monotonic()
                start = max(now, s.link_free_at)
                s.link_free_at = start + len(piece) / s.rate
                if start > now:
                    await asyncio.sleep(start - now)
            self.writer.write(piece)
            await self.writer.drain()
            self.proxy.forwarded[self.name] += len(piece)
            if s.pieces and s.piece_gap > 0:
                await asyncio.sleep(s.piece_gap)
        if self.cut_left == 0:
            self.conn.close(rst=self.cut_rst)

    async def write_loop(self):
        try:
            while True:
                arrived, data = await self.queue.get()
                if data is None:
                    if not self.dropping and self.writer.can_write_eof():
                        self.writer.write_eof()
                    return
                self.pending -= len(data)
                if self.pending < self.proxy.max_pending:
                    self.room.set()
                await self._wait_until_sendable(arrived)
                await self._write(data)
                if self.conn.closed:
                    return
        except (ConnectionError, OSError):
            self.conn.close(rst=False)


class Connection:
    def __init__(self, proxy, c_reader, c_writer, t_reader, t_writer):
        self.proxy = proxy
        self.writers = (c_writer, t_writer)
        self.closed = False
        self.pumps = {
            "up": Pump(proxy, self, "up", c_reader, t_writer),
            "down": Pump(proxy, self, "down", t_reader, c_writer),
        }

    async def run(self):
        tasks = []
        for p in self.pumps.values():
            tasks += [asyncio.ensure_future(p.read_loop()), asyncio.ensure_future(p.write_loop())]
        writers = [asyncio.ensure_future(t) for t in tasks[1::2]]
        await asyncio.gather(*writers, return_exceptions=True)
        self.close(rst=False)
        for t in tasks:
            t.cancel()

    def close(self, rst):
        if self.closed:
            return
        self.closed = True
        for w in self.writers:
            if rst:
                abort_with_rst(w)
            else:
                w.close()


def abort_with_rst(writer):
    sock = writer.get_extra_info("socket")
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    writer.transport.abort()


class Proxy:
    def __init__(self, target_host, target_port, max_pending, sockbuf):
        self.target = (target_host, target_port)
        self.max_pending = max_pending
        self.sockbuf = sockbuf
        self.dirs = {d: Direction() for d in DIRS}
        self.conns = set()
        self.total = 0
        self.refuse = False
        self.forwarded = {d: 0 for d in DIRS}

    def _tune(self, writer):
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.sockbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.sockbuf)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, self.sockbuf)

    async def on_client(self, c_reader, c_writer):
        if self.refuse:
            abort_with_rst(c_writer)
            return
        try:
            t_reader, t_writer = await asyncio.open_connection(*self.target)
        except OSError:
            abort_with_rst(c_writer)
            return
        self._tune(c_writer)
        self._tune(t_writer)
        conn = Connection(self, c_reader, c_writer, t_reader, t_writer)
        self.conns.add(conn)
        self.total += 1
        try:
            await conn.run()
        finally:
            self.conns.discard(conn)

    def _dirs(self, word):
        if word == "both":
            return DIRS
        if word in DIRS:
            return (word,)
        raise ValueError("direction must be up, down or both")

    def command(self, line):
        words = line.split()
        if not words:
            raise ValueError("empty command")
        cmd, args = words[0], words[1:]
        now = time.monotonic()
        if cmd == "delay":
            for d in self._dirs(args[0]):
                self.dirs[d].delay = int(args[1]) / 1000.0
        elif cmd == "rate":
            for d in self._dirs(args[0]):
                self.dirs[d].rate = int(args[1])
        elif cmd == "stall":
            ms = int(args[1])
            for d in self._dirs(args[0]):
                self.dirs[d].stall_until = math.inf if ms < 0 else now + ms / 1000.0
        elif cmd == "resume":
            for s in self.dirs.values():
                s.stall_until = 0.0
        elif cmd == "pieces":
            for d in self._dirs(args[0]):
                self.dirs[d].pieces = int(args[1])
                if len(args) > 2:
                    self.dirs[d].piece_gap = int(args[2]) / 1000.0
        elif cmd in ("cut", "drop"):
            n = int(args[1])
            if n < 0:
                raise ValueError("count must be >= 0")
            for conn in self.conns:
                for d in self._dirs(args[0]):
                    pump = conn.pumps[d]
                    if cmd == "cut":
                        pump.cut_left, pump.cut_rst = n, (len(args) > 2 and args[2] == "rst")
                        if n == 0:
                            conn.close(rst=pump.cut_rst)
                    else:
                        pump.drop_left = n
                        pump.dropping = n == 0
            return "ok %d" % len(self.conns)
        elif cmd == "reset":
            count = len(self.conns)
            for conn in list(self.conns):
                conn.close(rst=True)
            return "ok %d" % count
        elif cmd == "refuse":
            self.refuse = args[0] == "on"
        elif cmd == "stats":
            return "ok " + json.dumps({"connections": self.total, "active": len(self.conns),
                                       "up": self.forwarded["up"], "down": self.forwarded["down"]})
        elif cmd == "clear":
            for s in self.dirs.values():
                s.clear()
            self.refuse = False
        else:
            raise ValueError("unknown command " + cmd)
        return "ok"

    async def on_control(self, reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                try:
                    reply = self.command(line.decode("ascii", "replace"))
                except (ValueError, IndexError) as e:
                    reply = "err %s" % (e or "missing argument")
                writer.write((reply + "\n").encode())
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        writer.close()


async def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--target", required=True, help="HOST:PORT to forward to")
    ap.add_argument("--listen-port", type=int, default=0)
    ap.add_argument("--delay-ms", type=int, default=0, help="one-way delay, each direction")
    ap.add_argument("--rate", type=int, default=0, help="bytes per second, each direction")
    ap.add_argument("--max-pending", type=int, default=4 << 20,
                    help="bytes held per connection and direction before reading stops")
    ap.add_argument("--sockbuf", type=int, default=0,
                    help="SO_RCVBUF/SO_SNDBUF of the proxy's sockets (0: system default)")
    a = ap.parse_args()
    host, _, port = a.target.rpartition(":")
    proxy = Proxy(host or "127.0.0.1", int(port), a.max_pending, a.sockbuf)
    for d in proxy.dirs.values():
        d.delay, d.rate = a.delay_ms / 1000.0, a.rate
    listen = await asyncio.start_server(proxy.on_client, "127.0.0.1", a.listen_port)
    control = await asyncio.start_server(proxy.on_control, "127.0.0.1", 0)
    print("READY %d %d" % (listen.sockets[0].getsockname()[1], control.sockets[0].getsockname()[1]),
          flush=True)
    await asyncio.gather(listen.serve_forever(), control.serve_forever())


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
