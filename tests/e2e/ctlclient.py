#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""A client of the daemon's control socket for what qelctl never sends: any bytes, floods.

Usage: ctlclient.py [--timeout SECS] SOCKET KIND [ARG]

  line TEXT   send TEXT (backslash escapes: \\n, \\x00) as it is
  zeros N     send N zero bytes
  endless     send "a" without a line end until the daemon stops taking it (at most 64 MiB)

The sending side is shut once all is sent. Prints "answer: " and the daemon's answer line, or "closed" when the daemon closed (or reset)
the connection without an answer. Sending and reading share one deadline (default 5 s); when
it passes, prints "no answer" and exits with status 2.
"""
import argparse
import codecs
import errno
import select
import socket
import sys
import time

CHUNK = 65536
ENDLESS_LIMIT = 64 << 20


def payload_of(kind, arg):
    if kind == "line":
        yield codecs.decode(arg, "unicode_escape").encode("latin-1")
    elif kind == "zeros":
        left = int(arg)
        while left > 0:
            n = min(left, CHUNK)
            yield b"\0" * n
            left -= n
    elif kind == "endless":
        for _ in range(ENDLESS_LIMIT // CHUNK):
            yield b"a" * CHUNK
    else:
        sys.exit("unknown kind " + kind)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--timeout", type=float, default=5.0)
    parser.add_argument("socket")
    parser.add_argument("kind")
    parser.add_argument("arg", nargs="?", default="")
    args = parser.parse_args()

    deadline = time.monotonic() + args.timeout
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(args.timeout)
    try:
        sock.connect(args.socket)
    except OSError as e:
        print("cannot connect: " + e.strerror)
        return 1
    sock.setblocking(False)
    chunks = payload_of(args.kind, args.arg)
    pending = next(chunks, b"")
    answer = b""
    half_closed = False
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            print("no answer")
            return 2
        writers = [sock] if pending else []
        readable, writable, _ = select.select([sock], writers, [], left)
        if writable:
            try:
                sent = sock.send(pending)
                pending = pending[sent:] or next(chunks, b"")
            except OSError as e:
                # The daemon stopped reading and closed: what it answered is still to be read.
                if e.errno not in (errno.EPIPE, errno.ECONNRESET):
                    raise
                pending = b""
                half_closed = True
        if not pending and not half_closed:
            # All is sent: the daemon sees the end, as of a client that stopped mid-line.
            try:
                sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            half_closed = True
        if readable:
            try:
                got = sock.recv(CHUNK)
            except ConnectionResetError:
                got = b""
            if not got:
                break
            answer += got
            if b"\n" in answer:
                break
    if answer:
        print("answer: " + answer.split(b"\n")[0].decode("utf-8", "replace"))
    else:
        print("closed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
