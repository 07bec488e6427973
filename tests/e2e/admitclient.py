#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Many devices of one namespace ask through the redirect, one after another.

  admitclient.py SERVER ADDRESS,ADDRESS,... [--timeout S]

Each request leaves from its own source address (a macvlan of its own, see client_add_devices)
to SERVER port 80; prints one JSON line {status: count, ...} of the answers' status codes
("none" for a connection that gave no answer). Every wait is bounded by the timeout.
"""
import argparse
import json
import socket


def ask(server, source, timeout):
    try:
        with socket.create_connection((server, 80), timeout=timeout, source_address=(source, 0)) as s:
            s.sendall(b"GET /admit HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % server.encode())
            answer = b""
            while b"\r\n" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
            parts = answer.split(b" ", 2)
            return parts[1].decode() if len(parts) > 1 else "none"
    except OSError:
        return "none"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("addresses")
    parser.add_argument("--timeout", type=float, default=10.0)
    args = parser.parse_args()
    counts = {}
    for source in args.addresses.split(","):
        status = ask(args.server, source, args.timeout)
        counts[status] = counts.get(status, 0) + 1
    print(json.dumps(counts))


if __name__ == "__main__":
    main()
