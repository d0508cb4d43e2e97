#!/usr/bin/env python3
"""An independent controlling process for the local message channel.

Listens on 127.0.0.1, writes its port to PORTFILE, serves COUNT connections
(each on a thread) and writes one result line per connection to RESULTFILE.
The scenario of a connection is the hello's second value:
  1 normal: hello -> 0x7001, progress, status text, requests to the client,
            finished -> 0x7001
  2 a 53-byte header block, which must end the connection
  3 a header announcing an oversized payload, which must end the connection
Every header the client sends is checked byte for byte against the layout.

As "comm_peer.py client MODE PORT DIR COUNT" it is instead a set of hostile
clients of a channel server on PORT; it writes "progress" and "result" into
DIR as it goes and then holds its connections until it is killed:
  drip      sends its connection request one byte every 0.2 s
  many      opens COUNT connections, each with a proper request
  announce  COUNT connections, each announcing a payload of 1 MiB and then
            sending it a byte at a time
  noread    a connection (receive buffer of 4 KiB) that never reads
"""
import os
import socket
import struct
import sys
import threading
import time

HEADER = struct.Struct('<BBHHHIII16siIII')  # 52 bytes
assert HEADER.size == 52


def header(code, flags=0, p1=0, p2=0, p3=0, seq=0, length=0):
    return HEADER.pack(0, flags, 0, code, 0, p1, p2, p3, bytes(16), seq, 0, length, 0)


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(120)

    def recv_exact(self, n):
        data = b''
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError('connection closed')
            data += chunk
        return data

    def recv_block(self):
        (length,) = struct.unpack('<I', self.recv_exact(4))
        if length > 1 << 20:
            raise ValueError('block too long: %d' % length)
        return self.recv_exact(length)

    def send_block(self, data):
        self.sock.sendall(struct.pack('<I', len(data)) + data)

    def expect(self, what, raw, wanted):
        if raw != wanted:
            raise ValueError('%s: got %s, wanted %s' % (what, raw.hex(), wanted.hex()))

    def wait_closed(self):
        self.sock.settimeout(120)
        try:
            while self.sock.recv(4096):
                pass
        except ConnectionResetError:
            pass
        return True


def serve(conn, results, lock):
    c = Conn(conn)
    name = 'unknown'
    try:
        raw = c.recv_block()
        c.expect('connection request', raw, header(0x7000))
        c.send_block(header(0))

        raw = c.recv_block()
        if len(raw) != 52:
            raise ValueError('hello is %d bytes' % len(raw))
        fields = HEADER.unpack(raw)
        scenario, seq = fields[6], fields[9]
        if not 1 <= seq <= 100:
            raise ValueError('hello sequence %d is no slot number' % seq)
        c.expect('hello', raw, header(0x8001, flags=1, p1=1001, p2=scenario, seq=seq))
        name = {1: 'normal', 2: 'bad53', 3: 'oversize'}.get(scenario, 'scenario%d' % scenario)
        c.send_block(header(0x7001, flags=2, p1=0, seq=seq))

        if scenario == 1:
            c.expect('progress', c.recv_block(), header(0x8003, p1=500000, p2=1000000, seq=102))
            c.expect('status text', c.recv_block(), header(0x8004, p1=0, p2=0, p3=1, seq=103, length=4))
            c.expect('status payload', c.recv_block(), b'abc\0')
            c.send_block(header(0x8005, seq=102))
            raw = c.recv_block()
            fin = HEADER.unpack(raw)
            c.expect('finished', raw, header(0x8002, flags=1, p1=1, seq=fin[9]))
            # While the client waits, a request of ours that carries the same
            # number as its pending one: a request, not the reply.
            c.send_block(header(0x8006, flags=1, p1=77, seq=fin[9]))
            c.expect('reply to 0x8006', c.recv_block(), header(0x7001, flags=2, p1=78, seq=fin[9]))
            c.send_block(header(0x7001, flags=2, p1=0, seq=fin[9]))
            c.wait_closed()
            result = 'normal ok'
        elif scenario == 2:
            c.send_block(bytes(53))
            c.wait_closed()
            result = 'bad53 closed'
        elif scenario == 3:
            c.send_block(header(0x8005, length=0xFFFFFFF0))
            c.wait_closed()
            result = 'oversize closed'
        else:
            raise ValueError('unknown scenario %d' % scenario)
    except Exception as e:  # reported to the test, never swallowed
        result = 'FAIL %s: %s' % (name, e)
    finally:
        conn.close()
    with lock:
        results.append(result)


def write_file(path, text):
    tmp = path + '.tmp'
    with open(tmp, 'w') as f:
        f.write(text)
    os.rename(tmp, path)


def block(data):
    return struct.pack('<I', len(data)) + data


def handshake(sock):
    sock.sendall(block(header(0x7000)))
    c = Conn(sock)
    c.sock.settimeout(60)
    try:
        return c.recv_block() == header(0)
    except (EOFError, OSError, ValueError):
        return False


def connect(port, rcvbuf=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.connect(('127.0.0.1', port))
    return sock


def hold(socks):
    # Until the test kills us (bounded, so nothing is left behind for ever).
    time.sleep(600)
    for s in socks:
        s.close()


def client(mode, port, folder, count):
    progress = os.path.join(folder, 'progress')
    result = os.path.join(folder, 'result')
    if mode == 'drip':
        sock = connect(port)
        data = block(header(0x7000))
        outcome = 'drip closed'
        try:
            for i, b in enumerate(data):
                sock.send(bytes([b]))
                if i == 0:
                    write_file(progress, 'started\n')
                time.sleep(0.2)
            c = Conn(sock)
            c.sock.settimeout(60)
            if c.recv_block() == header(0):
                outcome = 'drip answered'
        except (EOFError, OSError, ValueError):
            pass
        write_file(result, outcome + '\n')
        hold([sock])
    elif mode == 'many':
        socks, answered = [], 0
        for _ in range(count):
            sock = connect(port)
            socks.append(sock)
            try:
                if handshake(sock):
                    answered += 1
            except OSError:
                pass
        write_file(result, 'many %d %d\n' % (answered, count - answered))
        hold(socks)
    elif mode == 'announce':
        socks = []
        for _ in range(count):
            sock = connect(port)
            if not handshake(sock):
                raise SystemExit('handshake refused')
            sock.sendall(block(header(0x8004, length=1 << 20)) + struct.pack('<I', 1 << 20))
            socks.append(sock)
        write_file(progress, 'announced\n')
        live = list(socks)
        end = time.time() + 600
        while live and time.time() < end:
            for sock in list(live):
                try:
                    sock.send(b'x')
                except OSError:
                    live.remove(sock)
            time.sleep(0.1)
    elif mode == 'noread':
        sock = connect(port, rcvbuf=4096)
        if not handshake(sock):
            raise SystemExit('handshake refused')
        write_file(progress, 'ready\n')
        hold([sock])
    return 0


def main():
    if sys.argv[1] == 'client':
        return client(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]))
    port_file, result_file, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(('127.0.0.1', 0))
    listener.listen(8)
    listener.settimeout(60)
    tmp = port_file + '.tmp'
    with open(tmp, 'w') as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(tmp, port_file)
    results, lock, threads = [], threading.Lock(), []
    try:
        for _ in range(count):
            conn, _ = listener.accept()
            t = threading.Thread(target=serve, args=(conn, results, lock))
            t.start()
            threads.append(t)
    except socket.timeout:
        results.append('FAIL accept timed out')
    for t in threads:
        t.join()
    with open(result_file, 'w') as f:
        f.write('\n'.join(sorted(results)) + '\n')
    return 0 if all(not r.startswith('FAIL') for r in results) else 1


if __name__ == '__main__':
    sys.exit(main())
