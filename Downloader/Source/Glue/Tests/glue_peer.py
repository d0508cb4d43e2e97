#!/usr/bin/env python3
"""A scripted TCP peer for the connection glue's tests, on 127.0.0.1 only.

Started as "glue_peer.py serve" (listens on a free port and prints "PORT n")
or "glue_peer.py connect PORT" (prints "CONNECTED" or "REFUSED"). It then reads
one command per line from stdin and answers each with one line:

  accept              accept one connection            -> ACCEPTED
  acceptall           accept every connection on a thread, echoing each
                                                       -> ACCEPTING
  send HEX            send the bytes                   -> SENT n
  recv N              receive exactly N bytes          -> RECV hex | EOF hex
  recveof             receive until the peer closes    -> EOF hex
  waiteof             the same, without the bytes      -> EOF n
  echo                echo until the peer closes       -> EOF n
  close               close the connection             -> CLOSED
  reset               close with a reset (RST)         -> RESET
  flood N             send N pattern bytes (i % 251) on a thread
                                                       -> FLOODING
  flooded             bytes the flood has sent so far  -> FLOODED n done
  quit                                                 -> BYE
"""
import socket
import struct
import sys
import threading

TIMEOUT = 60


def out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class Peer:
    def __init__(self):
        self.listener = None
        self.conn = None
        self.flood_sent = 0
        self.flood_done = False
        self.lock = threading.Lock()
        self.served = []

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.conn.recv(n - len(data))
            if not chunk:
                return data, True
            data += chunk
        return data, False

    def recv_eof(self):
        data = b""
        while True:
            try:
                chunk = self.conn.recv(65536)
            except ConnectionResetError:
                return data
            if not chunk:
                return data
            data += chunk

    def flood(self, total):
        pattern = bytes(i % 251 for i in range(251 * 261))  # 65511 bytes, whole periods
        sent = 0
        try:
            while sent < total:
                n = min(total - sent, len(pattern) - (sent % 251))
                start = sent % 251
                chunk = pattern[start:start + n]
                done = self.conn.send(chunk)
                sent += done
                with self.lock:
                    self.flood_sent = sent
        except OSError:
            pass
        with self.lock:
            self.flood_done = True

    def serve_all(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.served.append(conn)
            threading.Thread(target=self.echo_one, args=(conn,), daemon=True).start()

    @staticmethod
    def echo_one(conn):
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        except OSError:
            pass
        conn.close()

    def command(self, line):
        words = line.split()
        if not words:
            return True
        op = words[0]
        if op == "accept":
            self.listener.settimeout(TIMEOUT)
            self.conn, _ = self.listener.accept()
            self.conn.settimeout(TIMEOUT)
            out("ACCEPTED")
        elif op == "acceptall":
            self.listener.settimeout(None)
            threading.Thread(target=self.serve_all, daemon=True).start()
            out("ACCEPTING")
        elif op == "send":
            data = bytes.fromhex(words[1]) if len(words) > 1 else b""
            self.conn.sendall(data)
            out("SENT %d" % len(data))
        elif op == "recv":
            data, eof = self.recv_exact(int(words[1]))
            out(("EOF " if eof else "RECV ") + data.hex())
        elif op == "recveof":
            out("EOF " + self.recv_eof().hex())
        elif op == "waiteof":
            out("EOF %d" % len(self.recv_eof()))
        elif op == "echo":
            total = 0
            while True:
                data = self.conn.recv(65536)
                if not data:
                    break
                total += len(data)
                self.conn.sendall(data)
            out("EOF %d" % total)
        elif op == "close":
            self.conn.close()
            out("CLOSED")
        elif op == "reset":
            self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.conn.close()
            out("RESET")
        elif op == "flood":
            self.conn.settimeout(None)
            threading.Thread(target=self.flood, args=(int(words[1]),), daemon=True).start()
            out("FLOODING")
        elif op == "flooded":
            with self.lock:
                out("FLOODED %d %d" % (self.flood_sent, 1 if self.flood_done else 0))
        elif op == "quit":
            out("BYE")
            return False
        else:
            out("UNKNOWN " + op)
        return True


def main():
    peer = Peer()
    if sys.argv[1] == "serve":
        peer.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        peer.listener.bind(("127.0.0.1", 0))
        peer.listener.listen(64)
        out("PORT %d" % peer.listener.getsockname()[1])
    else:
        peer.conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        peer.conn.settimeout(TIMEOUT)
        try:
            peer.conn.connect(("127.0.0.1", int(sys.argv[2])))
            out("CONNECTED %d" % peer.conn.getsockname()[1])
        except OSError:
            out("REFUSED")
    for line in sys.stdin:
        try:
            if not peer.command(line.strip()):
                break
        except OSError as error:
            out("ERROR %s" % error)


if __name__ == "__main__":
    main()
