#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Plain TCP, UDP and ICMPv6 probes of the end-to-end cases, and the listener they meet.

  serve ADDRESS READY_FILE LOG_FILE [--tcp PORT,...] [--udp PORT,...]
      on ADDRESS (IPv4 or IPv6): each TCP connection gets "hello port=P peer=A\\n" and is
      closed; each UDP datagram is sent back. Every connection and datagram is appended to
      LOG_FILE as "tcp|udp PORT PEER"; READY_FILE is written once every port is bound.
  tcp HOST PORT [--timeout S]     one connect; prints OUTCOME MS [BANNER]
  udp HOST PORT [--timeout S]     one datagram and its echo; prints OUTCOME MS
  ping HOST [--timeout S]         one ICMP (IPv4) or ICMPv6 echo request; prints OUTCOME MS
  batch [--timeout S] PROBE...    the probes at once, one line "PROBE VERDICT" each, in order;
      PROBE is tcp:HOST:PORT, udp:HOST:PORT, ping:HOST or http:HOST:PORT (an IPv6 host in
      brackets). VERDICT: "out" when the WAN listener itself answered (its banner, the echo,
      the echo reply, a page of wan_server.py), "http-NNN" for another HTTP answer (the
      portal), "open" for a connection without the listener's banner, else the outcome.
  send HOST PORT COUNT            COUNT UDP datagrams, without waiting for anything
  loop --stop FILE --seconds S [--ready FILE] TARGET...
      TCP connects to every TARGET ("HOST:PORT", an IPv6 host in brackets; "udp:HOST:PORT" for
      a datagram and its echo) every 0.1 s, until FILE exists or S seconds have passed; prints
      "probes=N out=M" (out: connected, or echoed). The --ready FILE is made just before the
      first probe.

Outcomes: open (connected / echoed / answered), refused (a TCP reset, or an ICMP error that
the kernel reports as such), unreachable (any other ICMP error), timeout.
"""
import argparse
import errno
import os
import socket
import struct
import sys
import threading
import time

REFUSED = {errno.ECONNREFUSED, errno.ECONNRESET}


def family_of(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def elapsed_ms(start):
    return "%.1f" % ((time.monotonic() - start) * 1000)


def tcp_probe(host, port, timeout, read=True):
    """(outcome, milliseconds, banner) of one connection."""
    start = time.monotonic()
    with socket.socket(family_of(host), socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        try:
            s.connect((host, port))
        except socket.timeout:
            return "timeout", elapsed_ms(start), ""
        except OSError as e:
            return ("refused" if e.errno in REFUSED else "unreachable"), elapsed_ms(start), ""
        took = elapsed_ms(start)
        banner = b""
        try:
            while read and len(banner) < 200:
                chunk = s.recv(200)
                if not chunk:
                    break
                banner += chunk
        except OSError:
            pass
        return "open", took, banner.decode(errors="replace").strip()


def udp_probe(host, port, timeout):
    start = time.monotonic()
    with socket.socket(family_of(host), socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        try:
            s.connect((host, port))
            s.send(b"qeld-e2e probe")
            s.recv(100)
            return "open", elapsed_ms(start)
        except socket.timeout:
            return "timeout", elapsed_ms(start)
        except OSError as e:
            return ("refused" if e.errno in REFUSED else "unreachable"), elapsed_ms(start)


def ping_probe(host, timeout, ident=None):
    start = time.monotonic()
    ident = (os.getpid() if ident is None else ident) & 0xFFFF
    v6 = family_of(host) == socket.AF_INET6
    # The kernel fills in the ICMPv6 checksum of a raw socket; ICMP's is ours to compute.
    if v6:
        s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
        request = struct.pack("!BBHHH", 128, 0, 0, ident, 1) + b"qeld-e2e"
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        body = struct.pack("!BBHHH", 8, 0, 0, ident, 1) + b"qeld-e2e"
        request = body[:2] + struct.pack("!H", inet_checksum(body)) + body[4:]
    with s:
        s.sendto(request, (host, 0))
        deadline = start + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return "timeout", elapsed_ms(start)
            s.settimeout(left)
            try:
                data, _ = s.recvfrom(1500)
            except socket.timeout:
                return "timeout", elapsed_ms(start)
            if not v6:
                # A raw IPv4 socket hands over the IP header too.
                data = data[(data[0] & 0x0F) * 4:]
            reply, errors, quoted = (129, (1, 3), 48) if v6 else (0, (3, 11), 28)
            if data[0] == reply and struct.unpack("!H", data[4:6])[0] == ident:
                return "open", elapsed_ms(start)
            # An error quotes our request after its own 8 bytes and the IP header of the request.
            if data[0] in errors and len(data) >= quoted + 6 and data[quoted] == request[0] and \
                    struct.unpack("!H", data[quoted + 4:quoted + 6])[0] == ident:
                return "unreachable", elapsed_ms(start)


def inet_checksum(data):
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data[:len(data) // 2 * 2]))
    if len(data) % 2:
        total += data[-1] << 8
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def http_probe(host, port, timeout):
    """The verdict of one GET: "out" for a page of wan_server.py, "http-NNN" for another answer."""
    with socket.socket(family_of(host), socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        try:
            s.connect((host, port))
        except socket.timeout:
            return "timeout"
        except OSError as e:
            return "refused" if e.errno in REFUSED else "unreachable"
        # A listener of this file on the port sends its banner and closes at once; a request
        # sent after that would only meet a reset.
        answer = b""
        s.settimeout(0.3)
        try:
            answer = s.recv(200)
        except OSError:
            pass
        if answer.startswith(b"hello "):
            return "out"
        s.settimeout(timeout)
        try:
            s.sendall(b"GET /probe HTTP/1.0\r\nHost: %s\r\n\r\n" % host.encode())
            while len(answer) < 4096:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        except socket.timeout:
            return "timeout" if not answer else "open"
        except OSError as e:
            if not answer:
                return "refused" if e.errno in REFUSED else "unreachable"
    if b"WAN server page" in answer:
        return "out"
    status = answer.split(b" ", 2)[1:2]
    return "http-" + status[0].decode(errors="replace") if status else "open"


def verdict_of(probe, timeout, ident):
    kind, _, rest = probe.partition(":")
    if kind == "ping":
        outcome = ping_probe(rest.strip("[]"), timeout, ident)[0]
        return "out" if outcome == "open" else outcome
    host, port = target_of(rest)
    if kind == "http":
        return http_probe(host, port, timeout)
    if kind == "udp":
        outcome = udp_probe(host, port, timeout)[0]
        return "out" if outcome == "open" else outcome
    outcome, _, banner = tcp_probe(host, port, timeout)
    return "out" if banner.startswith("hello ") else outcome


def batch(args):
    verdicts = [None] * len(args.probes)

    def run(i):
        verdicts[i] = verdict_of(args.probes[i], args.timeout, os.getpid() + i)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(args.probes))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for probe, verdict in zip(args.probes, verdicts):
        print(probe, verdict)


def serve(args):
    family = family_of(args.address)
    log_lock = threading.Lock()

    def record(kind, port, peer):
        with log_lock, open(args.log_file, "a") as log:
            log.write("%s %d %s\n" % (kind, port, peer))

    def tcp_loop(sock, port):
        while True:
            conn, peer = sock.accept()
            record("tcp", port, peer[0])
            try:
                conn.sendall(b"hello port=%d peer=%s\n" % (port, peer[0].encode()))
            except OSError:
                pass
            conn.close()

    def udp_loop(sock, port):
        while True:
            data, peer = sock.recvfrom(2048)
            record("udp", port, peer[0])
            try:
                sock.sendto(data, peer)
            except OSError:
                pass

    loops = []
    for kind, ports, loop in (("tcp", args.tcp, tcp_loop), ("udp", args.udp, udp_loop)):
        for port in filter(None, ports.split(",")):
            sock = socket.socket(family, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((args.address, int(port)))
            if kind == "tcp":
                sock.listen(16)
            loops.append(threading.Thread(target=loop, args=(sock, int(port)), daemon=True))
    for t in loops:
        t.start()
    with open(args.ready_file, "w") as ready:
        ready.write("ready\n")
    for t in loops:
        t.join()


def target_of(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def loop(args):
    targets = []
    for text in args.targets:
        udp = text.startswith("udp:")
        targets.append((udp,) + target_of(text[4:] if udp else text))
    probes = out = 0
    end = time.monotonic() + args.seconds
    if args.ready:
        open(args.ready, "w").close()
    while time.monotonic() < end and not os.path.exists(args.stop):
        for udp, host, port in targets:
            probes += 1
            probe = udp_probe(host, port, 0.3) if udp else tcp_probe(host, port, 0.3, read=False)
            if probe[0] == "open":
                out += 1
        time.sleep(0.1)
    print("probes=%d out=%d" % (probes, out))


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("serve")
    p.add_argument("address")
    p.add_argument("ready_file")
    p.add_argument("log_file")
    p.add_argument("--tcp", default="")
    p.add_argument("--udp", default="")
    for name in ("tcp", "udp"):
        p = sub.add_parser(name)
        p.add_argument("host")
        p.add_argument("port", type=int)
        p.add_argument("--timeout", type=float, default=2.0)
    p = sub.add_parser("ping")
    p.add_argument("host")
    p.add_argument("--timeout", type=float, default=2.0)
    p = sub.add_parser("batch")
    p.add_argument("--timeout", type=float, default=1.0)
    p.add_argument("probes", nargs="+")
    p = sub.add_parser("send")
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("count", type=int)
    p = sub.add_parser("loop")
    p.add_argument("--stop", required=True)
    p.add_argument("--seconds", type=float, required=True)
    p.add_argument("--ready")
    p.add_argument("targets", nargs="+")
    args = parser.parse_args()

    if args.command == "serve":
        serve(args)
    elif args.command == "tcp":
        outcome, ms, banner = tcp_probe(args.host, args.port, args.timeout)
        print(outcome, ms, banner)
    elif args.command == "udp":
        print(*udp_probe(args.host, args.port, args.timeout))
    elif args.command == "ping":
        print(*ping_probe(args.host, args.timeout))
    elif args.command == "batch":
        batch(args)
    elif args.command == "send":
        with socket.socket(family_of(args.host), socket.SOCK_DGRAM) as s:
            for i in range(args.count):
                s.sendto(b"unsolicited %d" % i, (args.host, args.port))
    elif args.command == "loop":
        loop(args)


if __name__ == "__main__":
    sys.exit(main())
