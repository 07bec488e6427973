#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""A raw TCP client for the cases that curl can't make: exact bytes, silence, trickling.

Usage: rawhttp.py [options] HOST PORT [PAYLOAD]

PAYLOAD takes backslash escapes (\\r, \\n, \\x00). The answer is written to standard output
byte for byte. Options:
  --connected FILE  write the wall-clock time of the established connection to FILE
  --closed FILE     write the seconds from connect to the peer's close to FILE
  --trickle SECS    send PAYLOAD one byte every SECS seconds instead of at once
  --timeout SECS    give up after SECS seconds in all (default 10); exit status 2 then
  --ending FILE     write how the stream ended to FILE: eof (the peer's normal close), reset
                    (ECONNRESET at any point, even after an answer) or timeout
"""
import argparse
import codecs
import socket
import sys
import time


def write_ending(path, ending):
    if path:
        with open(path, "w") as f:
            f.write(ending + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connected")
    parser.add_argument("--closed")
    parser.add_argument("--trickle", type=float)
    parser.add_argument("--timeout", type=float, default=10.0)
    parser.add_argument("--ending")
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("payload", nargs="?", default="")
    args = parser.parse_args()

    payload = codecs.decode(args.payload, "unicode_escape").encode("latin-1")
    end = time.monotonic() + args.timeout
    sock = socket.create_connection((args.host, args.port), timeout=args.timeout)
    start = time.monotonic()
    if args.connected:
        with open(args.connected, "w") as f:
            f.write("%.3f\n" % time.time())

    answer = b""
    ending = "eof"
    try:
        if args.trickle:
            for i in range(len(payload)):
                try:
                    sock.sendall(payload[i:i + 1])
                except OSError:
                    break
                # Stop trickling as soon as the peer answers or gives up on us.
                sock.settimeout(args.trickle)
                try:
                    chunk = sock.recv(65536)
                except socket.timeout:
                    continue
                except ConnectionResetError:
                    chunk = b""
                    ending = "reset"
                answer += chunk
                break
        elif payload:
            sock.sendall(payload)
        while True:
            left = end - time.monotonic()
            if left <= 0:
                write_ending(args.ending, "timeout")
                sys.stdout.buffer.write(answer)
                return 2
            sock.settimeout(left)
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                ending = "reset"
                break
            if not chunk:
                break
            answer += chunk
    finally:
        sock.close()
    if args.closed:
        with open(args.closed, "w") as f:
            f.write("%.3f\n" % (time.monotonic() - start))
    write_ending(args.ending, ending)
    sys.stdout.buffer.write(answer)
    return 0


if __name__ == "__main__":
    sys.exit(main())
