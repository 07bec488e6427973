#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""A steady stream of numbered UDP datagrams from a device, and which of them came back.

  udpflow.py --stop FILE --seconds S [--interval-ms MS] [--ready FILE] TARGET...

Every MS milliseconds (default 2) one datagram goes to the next TARGET in turn ("HOST:PORT", an
IPv6 host in brackets), each target from a socket of its own, until FILE exists or S seconds
have passed; an echo server at the target sends each back (netprobe.py serve). A datagram
whose echo has not arrived half a second after the last sending is lost. Prints one line

  sent=N echoed=M longest_gap_ms=G first_echo_at=T last_echo_at=T lost=L,...

(T: when the first and the last echoed datagram was sent, milliseconds of the calendar clock,
0 for none; L: lost per target, in the order given) and then "gap FROM TO" for each run of lost datagrams in sending order (when its
first and its last was sent), so a case can tell when a device's traffic stopped or resumed.
The --ready FILE is made just before the first datagram.
"""
import argparse
import os
import select
import socket
import sys
import time

# Echoes still on their way when the stream stops: loopback-like links answer in well under this.
DRAIN_SECONDS = 0.5
# However long the case asks for, the stream ends by itself.
LONGEST_SECONDS = 120.0


def target_of(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def now_ms():
    return time.time() * 1000.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stop", required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--interval-ms", type=float, default=2.0)
    parser.add_argument("--ready")
    parser.add_argument("targets", nargs="+")
    args = parser.parse_args()

    sockets = []
    for text in args.targets:
        host, port = target_of(text)
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.setblocking(False)
        # Unconnected: an ICMP error for one datagram must not fail the next sending.
        sockets.append((s, (host, port)))

    sent_at = []  # by number: when it was sent
    echoed = set()
    interval = args.interval_ms / 1000.0
    seconds = min(args.seconds, LONGEST_SECONDS)

    def drain(until):
        while True:
            left = until - time.monotonic()
            ready, _, _ = select.select([s for s, _ in sockets], [], [], max(left, 0))
            for s in ready:
                try:
                    while True:
                        data = s.recv(2048)
                        if data.startswith(b"qf "):
                            echoed.add(int(data[3:].split(b" ")[0]))
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    pass  # an ICMP error queued on the socket
            if left <= 0:
                return

    if args.ready:
        open(args.ready, "w").close()
    start = time.monotonic()
    next_send = start
    while time.monotonic() - start < seconds and not os.path.exists(args.stop):
        number = len(sent_at)
        s, address = sockets[number % len(sockets)]
        sent_at.append(now_ms())
        try:
            s.sendto(b"qf %d qeld-e2e" % number, address)
        except OSError:
            pass  # no route, or an earlier ICMP error: lost like any other
        next_send += interval
        drain(next_send)
    drain(time.monotonic() + DRAIN_SECONDS)

    gaps = []
    run_from = None
    for number, at in enumerate(sent_at):
        if number in echoed:
            if run_from is not None:
                gaps.append((sent_at[run_from], sent_at[number - 1]))
                run_from = None
        elif run_from is None:
            run_from = number
    if run_from is not None:
        gaps.append((sent_at[run_from], sent_at[-1]))
    longest = max((to - fro + args.interval_ms for fro, to in gaps), default=0)
    got = sorted(echoed)
    first = sent_at[got[0]] if got else 0
    last = sent_at[got[-1]] if got else 0
    lost = [0] * len(sockets)
    for number in range(len(sent_at)):
        if number not in echoed:
            lost[number % len(sockets)] += 1
    print("sent=%d echoed=%d longest_gap_ms=%d first_echo_at=%d last_echo_at=%d lost=%s"
          % (len(sent_at), len(echoed), longest, first, last, ",".join(map(str, lost))))
    for fro, to in gaps:
        print("gap %d %d" % (fro, to))


if __name__ == "__main__":
    sys.exit(main())
