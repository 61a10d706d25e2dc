#!/usr/bin/env python3
"""One hostile (or hung) host on the simulated LAN, for the adversary suite.

Runs inside a network namespace of the test (`ip netns exec NS python3
hostile_host.py STRATEGY ...`) and acts as a device nobody audits would:

  junk_after       answers every discovery query with 127 datagrams of 63 and
                   one of 62 bytes of "x" (exactly the coordinator's old
                   8192-byte collection buffer)
  junk_before      sends the same burst 45 s after each query, so that it
                   waits on the coordinator's socket for the next query
  forged_interfaces  answers each query with 150 reply lines naming its own
                   address with interface indexes 0..149
  silent_acceptor  answers discovery as a node with two interfaces (or as
                   --interfaces of them, two per address --own, each line
                   sent from the address it names) and accepts command
                   connections without ever replying
  slow_reader      the same, but sends one byte ("x") a second on every
                   command connection and never a terminator
  resets_on_connect  connects to the command port of every --target again
                   and again and resets each connection (SO_LINGER 0)
  bad_patterns     a whole fake slave for the node --own (its discovery
                   answer names --mac): acknowledges every command, lists
                   --peer-mac as its neighbour and client, and reports
                   pattern 0x7fffffff in its statistics whenever its pattern
                   is 1 (with a rate that would win)

Every command request it receives is appended to --record, one line each,
so the test reads what reached it on the wire. It runs until killed.
"""

import argparse
import socket
import struct
import threading
import time

DISCOVERY_PORT = 12101
COMMAND_PORT = 12458
JUNK = [b"x" * 63] * 127 + [b"x" * 62]


def discovery_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", DISCOVERY_PORT))
    return s


def serve_queries(answer):
    """Calls answer(socket, querier) for every discovery query seen."""
    s = discovery_socket()
    while True:
        data, querier = s.recvfrom(1024)
        if data.split(b"\0")[0].lstrip(b"?").startswith(b"IP"):
            answer(s, querier)


def send_burst(s, querier, datagrams):
    for datagram in datagrams:
        s.sendto(datagram, querier)


def reply_line(ip, mac, eth_index):
    line = ("%s,%s,2,%d" % (ip, mac, eth_index)).encode()
    return line + b"\0" * (38 - len(line)) if len(line) < 38 else line


def listen_commands(handler, record):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("0.0.0.0", COMMAND_PORT))
    server.listen(64)

    def serve(conn):
        with conn:
            try:
                request = conn.recv(1024)
                if record:
                    with open(record, "a") as f:
                        f.write(request.split(b"\n")[0].decode(errors="replace") + "\n")
                handler(conn, request)
            except OSError:
                pass

    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def hold_silent(conn, _request):
    """Never answers; holds the connection until the peer gives it up."""
    conn.settimeout(None)
    while conn.recv(1024):
        pass


def trickle(conn, _request):
    while True:
        conn.sendall(b"x")
        time.sleep(1)


def node_answer(ip, interfaces):
    """Answers as a node with the (MAC, interface index) pairs given."""
    def answer(s, querier):
        for mac, eth_index in interfaces:
            s.sendto(reply_line(ip, mac, eth_index), querier)
    return answer


def nodes_answer(addresses, count):
    """Answers as `count` interfaces, two per address (indexes 0 and 1),
    each line from the address it names."""
    senders = {}
    for address in addresses:
        senders[address] = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        senders[address].bind((address, 0))

    def answer(_s, querier):
        for k in range(count):
            address = addresses[k // 2]
            senders[address].sendto(reply_line(address, "02:00:00:00:%02x:%02x" % (k // 2, 0x50 + k % 2), k % 2),
                                    querier)
    return answer


class FakeSlave:
    """Just enough of a slave for a pair training, with bad statistics."""

    def __init__(self, peer_mac):
        self.peer_mac = peer_mac
        self.pattern = 3
        self.worker = False

    def handle(self, conn, request):
        text = request.split(b"\0")[0].decode(errors="replace")
        try:
            code, argument = (int(v) for v in text.split(",")[:2])
        except ValueError:
            return
        data = ""
        if code == 1:
            data = "%s,2,3\n" % self.peer_mac
        elif code == 9:
            data = "%s\n" % self.peer_mac
        elif code in (2, 10, 11):
            self.pattern = argument
        elif code == 8:
            self.worker = True
        elif code == 5 and self.worker:
            self.worker = False
            bad = self.pattern == 1
            reported = 0x7fffffff if bad else self.pattern
            rate = 900000 if bad else 100000
            data = "%s,2,0x%x,%d,1000,100,%d\n" % (self.peer_mac, reported, rate, rate)
        if data:
            conn.sendall(data.encode())
            time.sleep(0.02)
        conn.sendall(b"ack")


def resets(targets):
    linger = struct.pack("ii", 1, 0)
    while True:
        for target in targets:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(0.5)
            try:
                s.connect((target, COMMAND_PORT))
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
            except OSError:
                pass
            s.close()
        time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("strategy")
    parser.add_argument("--own", action="append", required=True,
                        help="this host's address (silent_acceptor: again for each further one)")
    parser.add_argument("--interfaces", type=int, default=2, help="silent_acceptor: interfaces it answers as")
    parser.add_argument("--mac", default="02:00:00:00:00:50", help="the MAC its discovery answer names")
    parser.add_argument("--peer-mac", default="", help="bad_patterns: the real node it pairs with")
    parser.add_argument("--target", action="append", default=[], help="resets_on_connect: a slave's address")
    parser.add_argument("--record", default="", help="file the command requests received are appended to")
    args = parser.parse_args()
    own = args.own[0]
    two_interfaces = [(args.mac, 0), (args.mac[:-2] + "51", 1)]

    if args.strategy == "junk_after":
        serve_queries(lambda s, q: send_burst(s, q, JUNK))
    elif args.strategy == "junk_before":
        serve_queries(lambda s, q: threading.Timer(45, send_burst, (s, q, JUNK)).start())
    elif args.strategy == "forged_interfaces":
        lines = [reply_line(own, "02:00:00:00:01:%02x" % (i % 256), i) for i in range(150)]
        serve_queries(lambda s, q: send_burst(s, q, lines))
    elif args.strategy in ("silent_acceptor", "slow_reader"):
        if args.strategy == "silent_acceptor":
            answer = nodes_answer(args.own, args.interfaces)
        else:
            answer = node_answer(own, two_interfaces)
        threading.Thread(target=serve_queries, args=(answer,), daemon=True).start()
        listen_commands(hold_silent if args.strategy == "silent_acceptor" else trickle, args.record)
    elif args.strategy == "resets_on_connect":
        resets(args.target)
    elif args.strategy == "bad_patterns":
        slave = FakeSlave(args.peer_mac)
        threading.Thread(target=serve_queries, args=(node_answer(own, [(args.mac, 0), (args.mac, 0)]),),
                         daemon=True).start()
        listen_commands(slave.handle, args.record)
    else:
        parser.error("unknown strategy %s" % args.strategy)


if __name__ == "__main__":
    main()
