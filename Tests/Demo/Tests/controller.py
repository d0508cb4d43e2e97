#!/usr/bin/env python3
"""A controlling process for the installer's hidden processing mode.

It serves the local message channel on 127.0.0.1: every block on the socket
is preceded by its 32-bit little-endian length; a message is a 52-byte
header block, then a payload block when the header's payload length is not
0. The client's first message is the connection request (code 0x7000),
answered with the same header and code 0. The installer sends hello
(0x8001, waits for 0x7001 with first value 0), finished (0x8002, waits for
the same reply), progress (0x8003) and status texts (0x8004, payload with
its NUL). The controller may send 0x8002 (close) and 0x8005 (show the
progress window).

usage: controller.py <record.json> [--stop-on TEXT] [--die-on TEXT] [--show]
--stop-on sends 0x8002 once a status text holds TEXT; --die-on ends the
controller there without a word (as if it were killed).
Prints the port it listens on, then serves one connection and writes one
line per event to the record file: "peer <address>", "connect <code>",
"msg <code> <first> <second> <third> <payload length> <text>", "stop sent",
"died", "closed".
"""
import os
import socket
import struct
import sys

HEADER = 52


def header(code, flags=0, p1=0, p2=0, p3=0, seq=0, length=0):
    return struct.pack("<BBHHHIII16siII4s", 0, flags, 0, code, 0, p1, p2, p3, b"\0" * 16, seq, 0, length, b"\0" * 4)


def parse(block):
    block = block.ljust(HEADER, b"\0")
    _, flags, _, code, _, p1, p2, p3, _, seq, _, length, _ = struct.unpack("<BBHHHIII16siII4s", block)
    return {"flags": flags, "code": code, "p1": p1, "p2": p2, "p3": p3, "seq": seq, "length": length}


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def recv_block(sock):
    (n,) = struct.unpack("<I", recv_exact(sock, 4))
    return recv_exact(sock, n)


def send_block(sock, data):
    sock.sendall(struct.pack("<I", len(data)) + data)


def main():
    record_path = sys.argv[1]
    args = sys.argv[2:]
    stop_on = args[args.index("--stop-on") + 1] if "--stop-on" in args else None
    die_on = args[args.index("--die-on") + 1] if "--die-on" in args else None
    show = "--show" in args

    record = open(record_path, "w", buffering=1)

    def note(line):
        record.write(line.replace("\n", "\\n") + "\n")
        record.flush()

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    print(server.getsockname()[1], flush=True)
    server.settimeout(300)
    try:
        conn, peer = server.accept()
    except socket.timeout:
        return
    note("peer %s" % peer[0])
    conn.settimeout(300)
    sent_stop = False
    try:
        first = parse(recv_block(conn))
        note("connect %d" % first["code"])
        send_block(conn, header(0))
        while True:
            msg = parse(recv_block(conn))
            text = ""
            length = 0
            if msg["length"]:
                payload = recv_block(conn)
                length = len(payload)
                text = payload.rstrip(b"\0").decode("utf-8", "replace")
            note("msg %d %d %d %d %d %s" % (msg["code"], msg["p1"], msg["p2"], msg["p3"], length, text))
            if msg["code"] in (0x8001, 0x8002) and msg["flags"] & 1:
                send_block(conn, header(0x7001, flags=2, seq=msg["seq"]))
                if msg["code"] == 0x8001 and show:
                    send_block(conn, header(0x8005))
            if msg["code"] == 0x8004:
                if die_on is not None and die_on in text:
                    note("died")
                    os._exit(3)
                if stop_on is not None and stop_on in text and not sent_stop:
                    sent_stop = True
                    note("stop sent")
                    send_block(conn, header(0x8002))
    except (EOFError, ConnectionError, socket.timeout):
        pass
    note("closed")


if __name__ == "__main__":
    main()
