#!/usr/bin/env python3
"""A scripted BitTorrent peer for the peer wire's tests, on 127.0.0.1 only.

Written from the protocol: a 68-byte handshake (19, the protocol name, 8
reserved bytes, info hash, peer id), then messages of a 4-byte big-endian
length, an id byte and the payload. It reads one command per line from stdin
and answers each with one line:

  bind                      bind the socket to a free port  -> BOUND port
  connect PORT              connect to 127.0.0.1:PORT       -> CONNECTED localport | REFUSED
  handshake HASH ID [NAME] [FIRST]
                            send a handshake (hex hash and id; NAME the hex
                            protocol name, FIRST the first byte)  -> SENT 68
  send HEX                  send the bytes                  -> SENT n
  msg ID [U32 ...]          send a message of u32 fields    -> SENT n
  recv N                    receive exactly N bytes         -> RECV hex | EOF hex
  recvmsg ID                receive messages until one with the id (a
                            keep-alive is id -1)            -> MSG hex | EOF
  waiteof SECONDS           wait for the far side to close  -> EOF | OPEN
  flood N HEX               send whole copies of HEX, N bytes at least, on a
                            thread                          -> FLOODING
  flooded                   what the flood sent so far      -> FLOODED n done
  garbage N                 answer up to N requests with blocks of zeros
                                                            -> GARBAGE answered eof
  honest PORT HASH ID FILE PIECELEN HAVE WANT
                            an honest peer on a thread: has the pieces HAVE
                            (comma list, "-" none) of the content FILE, asks
                            for the blocks of WANT over and over with a
                            backlog of 5, serves every request it can, and
                            answers a keep-alive with one -> HONEST localport
  status                    the honest peer's counters      -> STATUS got=a served=b errors=c closed=d
  quit                                                      -> BYE
"""
import socket
import struct
import sys
import threading
import time

TIMEOUT = 60
BLOCK = 16384


def out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        try:
            chunk = sock.recv(n - len(data))
        except (ConnectionResetError, socket.timeout):
            return data, True
        if not chunk:
            return data, True
        data += chunk
    return data, False


def read_message(sock):
    """(id, payload) of the next message; id -1 for a keep-alive; None at the end."""
    head, eof = recv_exact(sock, 4)
    if eof:
        return None
    (length,) = struct.unpack(">I", head)
    if length == 0:
        return -1, b""
    body, eof = recv_exact(sock, length)
    if eof:
        return None
    return body[0], body[1:]


def message(msg_id, payload=b""):
    return struct.pack(">IB", len(payload) + 1, msg_id) + payload


def handshake(info_hash, peer_id, name=b"BitTorrent protocol", first=19):
    return bytes([first]) + name + b"\0" * 8 + info_hash + peer_id


def parse_list(text):
    return [] if text == "-" else [int(x) for x in text.split(",")]


class Honest:
    def __init__(self, port, info_hash, peer_id, content_path, piece_len, have, want):
        with open(content_path, "rb") as f:
            self.content = f.read()
        self.piece_len = piece_len
        self.count = (len(self.content) + piece_len - 1) // piece_len
        self.have = set(have)
        self.blocks = []
        for piece in want:
            length = self.length_of(piece)
            for begin in range(0, length, BLOCK):
                self.blocks.append((piece, begin, min(BLOCK, length - begin)))
        self.next_block = 0
        self.outstanding = set()
        self.choked = True
        self.got = self.served = self.errors = 0
        self.closed = False
        self.lock = threading.Lock()
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.local_port = self.sock.getsockname()[1]
        self.sock.sendall(handshake(info_hash, peer_id))
        reply, eof = recv_exact(self.sock, 68)
        if eof or reply[28:48] != info_hash:
            self.closed = True
            return
        bits = bytearray((self.count + 7) // 8)
        for piece in self.have:
            bits[piece // 8] |= 0x80 >> (piece % 8)
        self.sock.sendall(message(5, bytes(bits)) + message(2) + message(1))
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def length_of(self, piece):
        return min(self.piece_len, len(self.content) - piece * self.piece_len)

    def fill(self):
        while not self.choked and self.blocks and len(self.outstanding) < 5:
            block = self.blocks[self.next_block % len(self.blocks)]
            self.next_block += 1
            if block in self.outstanding:
                return
            self.outstanding.add(block)
            self.sock.sendall(message(6, struct.pack(">III", *block)))

    def run(self):
        try:
            while True:
                m = read_message(self.sock)
                if m is None:
                    break
                msg_id, payload = m
                with self.lock:
                    if msg_id == -1:
                        self.sock.sendall(b"\0\0\0\0")
                    elif msg_id == 0:
                        self.choked = True
                        self.outstanding.clear()
                    elif msg_id == 1:
                        self.choked = False
                        self.fill()
                    elif msg_id == 6 and len(payload) == 12:
                        index, begin, length = struct.unpack(">III", payload)
                        if index in self.have and begin + length <= self.length_of(index) and 0 < length <= 131072:
                            at = index * self.piece_len + begin
                            data = self.content[at:at + length]
                            self.sock.sendall(message(7, struct.pack(">II", index, begin) + data))
                            self.served += 1
                        else:
                            self.errors += 1
                    elif msg_id == 7 and len(payload) >= 8:
                        index, begin = struct.unpack(">II", payload[:8])
                        data = payload[8:]
                        block = (index, begin, len(data))
                        at = index * self.piece_len + begin
                        if block in self.outstanding and data == self.content[at:at + len(data)]:
                            self.got += 1
                        else:
                            self.errors += 1
                        self.outstanding.discard(block)
                        self.fill()
        except OSError:
            pass
        with self.lock:
            self.closed = True

    def status(self):
        with self.lock:
            return "STATUS got=%d served=%d errors=%d closed=%d" % (self.got, self.served, self.errors, self.closed)


class Peer:
    def __init__(self):
        self.sock = None
        self.bound = None
        self.buffer = b""
        self.flood_sent = 0
        self.flood_done = False
        self.lock = threading.Lock()
        self.honest = None

    def flood(self, total, unit):
        copies = max(1, 65536 // len(unit))
        chunk = unit * copies
        sent = 0
        try:
            while sent < total:
                self.sock.sendall(chunk)
                sent += len(chunk)
                with self.lock:
                    self.flood_sent = sent
        except OSError:
            pass
        with self.lock:
            self.flood_done = True

    def command(self, words):
        verb = words[0]
        if verb == "bind":
            self.bound = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.bound.bind(("127.0.0.1", 0))
            return "BOUND %d" % self.bound.getsockname()[1]
        if verb == "connect":
            sock = self.bound or socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.settimeout(TIMEOUT)
            try:
                sock.connect(("127.0.0.1", int(words[1])))
            except OSError:
                return "REFUSED"
            self.sock = sock
            return "CONNECTED %d" % sock.getsockname()[1]
        if verb == "handshake":
            name = bytes.fromhex(words[3]) if len(words) > 3 else b"BitTorrent protocol"
            first = int(words[4]) if len(words) > 4 else 19
            data = handshake(bytes.fromhex(words[1]), bytes.fromhex(words[2]), name, first)
            self.sock.sendall(data)
            return "SENT %d" % len(data)
        if verb == "send":
            data = bytes.fromhex(words[1]) if len(words) > 1 else b""
            self.sock.sendall(data)
            return "SENT %d" % len(data)
        if verb == "msg":
            data = message(int(words[1]), b"".join(struct.pack(">I", int(w)) for w in words[2:]))
            self.sock.sendall(data)
            return "SENT %d" % len(data)
        if verb == "recv":
            n = int(words[1])
            while len(self.buffer) < n:
                try:
                    chunk = self.sock.recv(65536)
                except (ConnectionResetError, socket.timeout):
                    chunk = b""
                if not chunk:
                    data, self.buffer = self.buffer, b""
                    return "EOF " + data.hex()
                self.buffer += chunk
            data, self.buffer = self.buffer[:n], self.buffer[n:]
            return "RECV " + data.hex()
        if verb == "recvmsg":
            want = int(words[1])
            while True:
                while True:
                    if len(self.buffer) >= 4:
                        (length,) = struct.unpack(">I", self.buffer[:4])
                        if len(self.buffer) >= 4 + length:
                            body = self.buffer[4:4 + length]
                            self.buffer = self.buffer[4 + length:]
                            break
                    try:
                        chunk = self.sock.recv(65536)
                    except (ConnectionResetError, socket.timeout):
                        chunk = b""
                    if not chunk:
                        return "EOF"
                    self.buffer += chunk
                msg_id = body[0] if body else -1
                if msg_id == want:
                    return "MSG " + body[1:].hex()
        if verb == "waiteof":
            deadline = time.time() + float(words[1])
            while time.time() < deadline:
                self.sock.settimeout(max(0.01, deadline - time.time()))
                try:
                    chunk = self.sock.recv(65536)
                except socket.timeout:
                    continue
                except ConnectionResetError:
                    chunk = b""
                if not chunk:
                    self.sock.settimeout(TIMEOUT)
                    return "EOF"
            self.sock.settimeout(TIMEOUT)
            return "OPEN"
        if verb == "flood":
            threading.Thread(target=self.flood, args=(int(words[1]), bytes.fromhex(words[2])), daemon=True).start()
            return "FLOODING"
        if verb == "flooded":
            with self.lock:
                return "FLOODED %d %d" % (self.flood_sent, self.flood_done)
        if verb == "garbage":
            limit, answered = int(words[1]), 0
            while answered < limit:
                while True:
                    if len(self.buffer) >= 4:
                        (length,) = struct.unpack(">I", self.buffer[:4])
                        if len(self.buffer) >= 4 + length:
                            body = self.buffer[4:4 + length]
                            self.buffer = self.buffer[4 + length:]
                            break
                    try:
                        chunk = self.sock.recv(65536)
                    except (ConnectionResetError, socket.timeout):
                        chunk = b""
                    if not chunk:
                        return "GARBAGE %d 1" % answered
                    self.buffer += chunk
                if len(body) == 13 and body[0] == 6:
                    index, begin, length = struct.unpack(">III", body[1:])
                    try:
                        self.sock.sendall(message(7, struct.pack(">II", index, begin) + b"\0" * length))
                    except OSError:
                        return "GARBAGE %d 1" % answered
                    answered += 1
            return "GARBAGE %d 0" % answered
        if verb == "honest":
            self.honest = Honest(int(words[1]), bytes.fromhex(words[2]), bytes.fromhex(words[3]), words[4],
                                 int(words[5]), parse_list(words[6]), parse_list(words[7]))
            return "HONEST %d" % self.honest.local_port
        if verb == "status":
            return self.honest.status() if self.honest else "STATUS none"
        if verb == "quit":
            return "BYE"
        return "UNKNOWN " + verb


def main():
    peer = Peer()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            answer = peer.command(words)
        except Exception as e:  # the test sees the reason in the answer
            answer = "ERROR %s" % e
        out(answer)
        if answer == "BYE":
            break


if __name__ == "__main__":
    main()
