#!/usr/bin/env python3
"""An Internet gateway device for the tests: its root description and a
WANIPConnection control point with a port-mapping table, on the address
given (127.0.0.1 by default), driven one line at a time on standard input.

Commands: map EXT PROTO CLIENT INTPORT ENABLED DESC... | table | log |
desc good|badxml|noservice|huge|longtexts | stall ACTION (the next request
of ACTION, or "desc", is held unanswered; "stalled ACTION" is printed when
it arrives) | fail ACTION CODE | status TEXT | quit.
With --ssdp it also answers SSDP searches (only ever inside a network
namespace the test made)."""

import json
import re
import socket
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.RLock()
mappings = {}  # (ext, proto) -> dict
actions = []
state = {"desc": "good", "status": "Connected", "stall": None, "fail": {}}
release = threading.Event()


def say(text):
    with lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def description(port):
    kind = state["desc"]
    if kind == "badxml":
        return "<root><device><manufacturer>broken</device>"
    long_text = "L" * 300
    texts = {"manufacturer": "Corvane Test Networks", "model": "Test Gateway", "number": "TG-1",
             "url": "http://127.0.0.1:%d/" % port}
    if kind == "longtexts":
        texts = {"manufacturer": long_text, "model": long_text, "number": long_text, "url": long_text}
    service = ("<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
               "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>"
               "<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service>")
    if kind == "noservice":
        service = ""
    text = ("<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
            "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
            "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
            "<manufacturer>%s</manufacturer><modelName>%s</modelName><modelNumber>%s</modelNumber>"
            "<presentationURL>%s</presentationURL><deviceList><device>"
            "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
            "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
            "<serviceList>%s</serviceList></device></deviceList></device></deviceList></device></root>"
            % (texts["manufacturer"], texts["model"], texts["number"], texts["url"], service))
    if kind == "huge":
        text = text.replace("<deviceList>", "<!--" + "x" * 70000 + "--><deviceList>", 1)
    return text


def soap_reply(action, values):
    body = "".join("<%s>%s</%s>" % (k, v, k) for k, v in values)
    return ("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:%sResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">%s</u:%sResponse>"
            "</s:Body></s:Envelope>" % (action, body, action))


def soap_error(code):
    return ("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
            "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
            "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>%d</errorCode>"
            "<errorDescription>error</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>"
            % code)


def entry_values(m, with_key):
    values = []
    if with_key:
        values += [("NewRemoteHost", ""), ("NewExternalPort", m["ext"]), ("NewProtocol", m["proto"])]
    values += [("NewInternalPort", m["int"]), ("NewInternalClient", m["client"]), ("NewEnabled", m["enabled"]),
               ("NewPortMappingDescription", m["desc"]), ("NewLeaseDuration", "0")]
    return values


def handle(action, args):
    with lock:
        actions.append(action)
        code = state["fail"].pop(action, None)
    if code is not None:
        return 500, soap_error(code)
    with lock:
        if action == "GetStatusInfo":
            return 200, soap_reply(action, [("NewConnectionStatus", state["status"]),
                                            ("NewLastConnectionError", "ERROR_NONE"), ("NewUptime", "1")])
        if action == "GetExternalIPAddress":
            return 200, soap_reply(action, [("NewExternalIPAddress", "203.0.113.1")])
        key = (args.get("NewExternalPort", ""), args.get("NewProtocol", ""))
        if action == "AddPortMapping":
            mappings[key] = {"ext": key[0], "proto": key[1], "int": args.get("NewInternalPort", ""),
                             "client": args.get("NewInternalClient", ""), "enabled": args.get("NewEnabled", ""),
                             "desc": args.get("NewPortMappingDescription", "")}
            return 200, soap_reply(action, [])
        if action == "GetSpecificPortMappingEntry":
            if key not in mappings:
                return 500, soap_error(714)
            return 200, soap_reply(action, entry_values(mappings[key], False))
        if action == "DeletePortMapping":
            if key not in mappings:
                return 500, soap_error(714)
            del mappings[key]
            return 200, soap_reply(action, [])
        if action == "GetGenericPortMappingEntry":
            index = int(args.get("NewPortMappingIndex", "-1"))
            ordered = [mappings[k] for k in sorted(mappings)]
            if index < 0 or index >= len(ordered):
                return 500, soap_error(713)
            return 200, soap_reply(action, entry_values(ordered[index], True))
    return 500, soap_error(401)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def hold(self, name):
        with lock:
            stalled = state["stall"] == name
            if stalled:
                state["stall"] = None
        if stalled:
            say("stalled " + name)
            release.wait()
            return True
        return False

    def answer(self, code, text, kind="text/xml"):
        data = text.encode()
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.hold("desc"):
            return
        if self.path == "/rootDesc.xml":
            self.answer(200, description(self.server.server_address[1]))
        else:
            self.answer(404, "")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode(errors="replace")
        action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
        if self.hold(action):
            return
        args = dict(re.findall(r"<(New\w+)>([^<]*)</\1>", body))
        args = {k: v.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"').replace("&amp;", "&")
                for k, v in args.items()}
        code, text = handle(action, args)
        self.answer(code, text)


def ssdp(address, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", 1900))
    membership = struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(address))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    while True:
        data, peer = sock.recvfrom(4096)
        if not data.startswith(b"M-SEARCH"):
            continue
        reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
                 "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                 "USN: uuid:corvane-test-gateway::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                 "EXT:\r\nSERVER: Test/1.0 UPnP/1.0 Test/1.0\r\nLOCATION: http://%s:%d/rootDesc.xml\r\n\r\n"
                 % (address, port))
        sock.sendto(reply.encode(), peer)
        say("ssdp search")


def main():
    address = "127.0.0.1"
    args = sys.argv[1:]
    if "--bind" in args:
        address = args[args.index("--bind") + 1]
    server = ThreadingHTTPServer((address, 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    if "--ssdp" in args:
        threading.Thread(target=ssdp, args=(address, port), daemon=True).start()
    say("port %d" % port)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd = words[0]
        if cmd == "quit":
            break
        with lock:
            if cmd == "map":
                mappings[(words[1], words[2])] = {"ext": words[1], "proto": words[2], "client": words[3],
                                                  "int": words[4], "enabled": words[5],
                                                  "desc": " ".join(words[6:])}
            elif cmd == "desc":
                state["desc"] = words[1]
            elif cmd == "stall":
                state["stall"] = words[1]
            elif cmd == "fail":
                state["fail"][words[1]] = int(words[2])
            elif cmd == "status":
                state["status"] = words[1]
        if cmd == "table":
            with lock:
                say("table " + json.dumps([mappings[k] for k in sorted(mappings)]))
        elif cmd == "log":
            with lock:
                say("log " + json.dumps(actions))
        else:
            say("ok")
    release.set()


if __name__ == "__main__":
    main()
