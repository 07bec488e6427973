#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Stands in for the system log of a detached daemon in the end-to-end tests.

Usage: syslog_catcher.py SOCKET_PATH OUT_FILE

Listens on a Unix datagram socket (the daemon's private /dev/log points at it) and appends
every record to OUT_FILE as "<facility> <level> <ident> <message>", the message exactly as
sent (it carries its own line end, sometimes more than one). A record that does not look like
a syslog record is written as "? ? ? <raw text>". Runs until it is killed.
"""
import os
import re
import socket
import sys

RECORD = re.compile(rb"^<(\d+)>(?:[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d )?([^:\[ ]+)(?:\[\d+\])?: (.*)$",
                    re.DOTALL)


def main():
    path, out_path = sys.argv[1:3]
    if os.path.exists(path):
        os.unlink(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    os.chmod(path, 0o666)
    with open(out_path, "ab", buffering=0) as out:
        while True:
            data = sock.recv(65536)
            match = RECORD.match(data)
            if match:
                pri = int(match.group(1))
                head = "{} {} ".format(pri >> 3, pri & 7).encode()
                line = head + match.group(2) + b" " + match.group(3)
            else:
                line = b"? ? ? " + data
            if not line.endswith(b"\n"):
                line += b"\n"
            out.write(line)


if __name__ == "__main__":
    main()
