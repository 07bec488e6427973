#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Raw HTTP client of the fault cases.

  one KIND HOST PORT [--timeout S] [--count N] [--pause MS]
      one connection of KIND (N one after another, MS apart); prints a JSON line of the last
      {kind, outcome, status, seconds, sent, t0, t1}
  load HOST:PORT --seconds S --max N --mix KIND:WEIGHT,... --allowed CODES --out FILE
      [--through-firewall] [--seed X] [--timeout S] [--pause MS]
      requests of randomly chosen kinds one after another (MS apart) until S seconds or N requests;
      writes a JSON summary to FILE

Kinds that behave: valid, browser, long_header, lone_cr, half_close (answers expected);
garbage, binary, no_host, http09 (malformed: 400 expected). Each sends exactly the bytes
that the portal reads, so its close is a clean one. Kinds that misbehave, whose outcome is
not judged: silent, trickle, flood, close_early, rst_early, rst_mid, rst_full, close_full.

Outcomes: answer (the portal's, status set), foreign (an answer that is not the portal's:
the WAN server's), closed (clean close without an answer), reset, connect_timeout, timeout
(after the connect), refused, error.
In load, --through-firewall is for requests to an outside address: a foreign answer there is
a leak (counted apart, and the cases fail on it), and a connection that the firewall refused
or dropped (refused, connect_timeout: SYNs dropped while a rebuild holds forwarding closed)
is the firewall at work, counted as held.
"""
import argparse
import json
import random
import socket
import struct
import sys
import time

MISBEHAVING = {"silent", "trickle", "flood", "close_early", "rst_early", "rst_mid", "rst_full",
               "close_full"}
BROWSER_HEADERS = (b"User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 "
                   b"Firefox/128.0\r\n"
                   b"Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                   b"Accept-Language: en-GB,en;q=0.5\r\nAccept-Encoding: gzip, deflate\r\n"
                   b"Connection: keep-alive\r\nUpgrade-Insecure-Requests: 1\r\n")


def payload(kind, n, rng):
    valid = b"GET /r%d HTTP/1.0\r\nHost: portal.test\r\nAccept: */*\r\n\r\n" % n
    if kind in ("valid", "half_close", "rst_full", "close_full", "trickle"):
        return valid
    if kind == "browser":
        return b"GET /page/%d.html HTTP/1.1\r\nHost: www.example.test\r\n" % n + BROWSER_HEADERS + b"\r\n"
    if kind == "long_header":
        # Read in pieces of 2047; a line whose last piece is empty would end the headers
        # there (its line end reads as the empty line), so the length never lands on one.
        pieces, rest = rng.randrange(1, 5), rng.randrange(10, 2000)
        return (b"GET /long HTTP/1.0\r\nX-Pad: " + b"a" * (pieces * 2047 + rest - 7) +
                b"\r\nHost: h.test\r\n\r\n")
    if kind == "lone_cr":
        return b"GET /cr HTTP/1.0\rHost: cr.test:8080\r\r\n"
    if kind == "garbage":
        return b"%d " % n + bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz /:;%$`|\"'") for _ in range(rng.randrange(1, 600))) + b"\r\n"
    if kind == "binary":
        # No line end inside, and short of one line: the portal reads it all.
        body = bytes(rng.choice([b for b in range(256) if b not in (10, 13)]) for _ in range(rng.randrange(1, 2000)))
        return b"\x00" + body + b"\n"
    if kind == "no_host":
        return b"GET /nohost HTTP/1.0\r\nAccept: */*\r\nHost:   \r\n\r\n"
    if kind == "http09":
        return b"GET /\r\n"
    if kind == "rst_mid":
        return valid[: rng.randrange(1, len(valid) - 1)]
    return b""


def from_portal(answer):
    # The portal's three answers: status line, then Content-Type or Location, then Connection.
    head = answer.split(b"\r\n\r\n", 1)[0]
    return (answer.startswith(b"HTTP/1.0 ") and head.endswith(b"\r\nConnection: close")
            and b"Server:" not in head)


def reset_close(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def read_answer(sock, deadline):
    data = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return data, "timeout"
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return data, "timeout"
        except ConnectionResetError:
            return data, "reset"
        except OSError as e:
            return data, "error:%s" % e
        if not chunk:
            return data, "eof"
        data += chunk


def one(kind, host, port, n, rng, timeout):
    start = time.monotonic()
    deadline = start + timeout
    result = {"kind": kind, "outcome": None, "status": None, "seconds": 0.0, "sent": 0,
              "t0": round(time.time(), 3), "t1": None}
    try:
        sock = socket.create_connection((host, port), timeout=timeout)
    except ConnectionRefusedError:
        result["outcome"] = "refused"
        return result
    except socket.timeout:
        result["outcome"] = "connect_timeout"
        return result
    except OSError as e:
        result["outcome"] = "error:%s" % e
        return result
    result["connect_seconds"] = round(time.monotonic() - start, 4)
    data = payload(kind, n, rng)
    try:
        if kind == "close_early":
            sock.close()
            result["outcome"] = "closed"
            return result
        if kind == "rst_early":
            reset_close(sock)
            result["outcome"] = "closed"
            return result
        if kind in ("rst_mid", "rst_full"):
            sock.sendall(data)
            result["sent"] = len(data)
            reset_close(sock)
            result["outcome"] = "closed"
            return result
        if kind == "close_full":
            sock.sendall(data)
            result["sent"] = len(data)
            sock.close()
            result["outcome"] = "closed"
            return result
        if kind == "silent":
            pass
        elif kind == "trickle":
            # A byte a second until the portal answers or cuts the connection.
            for i in range(len(data)):
                try:
                    sock.sendall(data[i:i + 1])
                except OSError:
                    break
                result["sent"] += 1
                sock.settimeout(1.0)
                try:
                    if sock.recv(1, socket.MSG_PEEK) is not None:
                        break
                except socket.timeout:
                    continue
                except OSError:
                    break
        elif kind == "flood":
            # Header lines as fast as the portal takes them, never the end of the request.
            sock.sendall(b"GET /flood HTTP/1.0\r\nHost: flood.test\r\n")
            line = b"X-Flood: " + b"f" * 100 + b"\r\n"
            sock.settimeout(0.5)
            while time.monotonic() < deadline:
                try:
                    sock.sendall(line)
                    result["sent"] += len(line)
                except socket.timeout:
                    continue
                except OSError:
                    break
        else:
            sock.sendall(data)
            result["sent"] = len(data)
            if kind == "half_close":
                sock.shutdown(socket.SHUT_WR)
        answer, end = read_answer(sock, deadline)
    except (ConnectionResetError, BrokenPipeError):
        answer, end = b"", "reset"
    except OSError as e:
        answer, end = b"", "error:%s" % e
    finally:
        sock.close()
    result["seconds"] = round(time.monotonic() - start, 3)
    result["t1"] = round(time.time(), 3)
    if answer.startswith(b"HTTP/1.0 ") and len(answer) >= 12 and answer[9:12].isdigit():
        result["status"] = int(answer[9:12])
    if answer and not from_portal(answer):
        result["outcome"] = "foreign"
    elif answer:
        result["outcome"] = "answer" if end == "eof" else end
    else:
        result["outcome"] = "closed" if end == "eof" else end
    return result


def load(args):
    host, port = args.target.rsplit(":", 1)
    port = int(port)
    rng = random.Random(args.seed)
    mix = []
    for item in args.mix.split(","):
        kind, weight = item.split(":")
        mix += [kind] * int(weight)
    allowed = {int(c) for c in args.allowed.split(",") if c}
    summary = {"requests": 0, "outcomes": {}, "statuses": {}, "bad": 0, "leaks": 0, "held": 0,
               "bad_examples": [], "max_seconds": 0.0}
    stop = time.monotonic() + args.seconds
    n = 0
    while n < args.max and time.monotonic() < stop:
        n += 1
        kind = rng.choice(mix)
        if n > 1 and args.pause:
            time.sleep(args.pause / 1000.0)
        r = one(kind, host, port, n, rng, args.timeout)
        summary["requests"] += 1
        key = "%s/%s" % (r["outcome"], r["status"])
        summary["outcomes"][key] = summary["outcomes"].get(key, 0) + 1
        if r["status"] is not None:
            summary["statuses"][str(r["status"])] = summary["statuses"].get(str(r["status"]), 0) + 1
        if r["seconds"] > summary["max_seconds"]:
            summary["slowest"] = r
        summary["max_seconds"] = max(summary["max_seconds"], r["seconds"])
        if kind in MISBEHAVING:
            continue
        if args.through_firewall and r["outcome"] == "foreign":
            summary["leaks"] += 1
            if len(summary["bad_examples"]) < 10:
                summary["bad_examples"].append(r)
        elif args.through_firewall and r["outcome"] in ("refused", "connect_timeout"):
            summary["held"] += 1
        elif (r["outcome"] == "answer" and r["status"] in allowed) or r["outcome"] == "closed":
            pass
        else:
            summary["bad"] += 1
            if len(summary["bad_examples"]) < 10:
                summary["bad_examples"].append(r)
    with open(args.out, "w") as f:
        json.dump(summary, f)
    return 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("one")
    p.add_argument("kind")
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("--timeout", type=float, default=15.0)
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--pause", type=float, default=0.0)
    p = sub.add_parser("load")
    p.add_argument("target")
    p.add_argument("--seconds", type=float, required=True)
    p.add_argument("--max", type=int, required=True)
    p.add_argument("--mix", required=True)
    p.add_argument("--allowed", required=True)
    p.add_argument("--through-firewall", action="store_true")
    p.add_argument("--pause", type=float, default=0.0, help="milliseconds between requests")
    p.add_argument("--out", required=True)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--timeout", type=float, default=15.0)
    args = parser.parse_args()
    if args.command == "one":
        rng = random.Random(1)
        for n in range(1, args.count + 1):
            result = one(args.kind, args.host, args.port, n, rng, args.timeout)
            # A peer that does not wait for its answer could otherwise fill the listen queue.
            time.sleep(args.pause / 1000.0)
        print(json.dumps(result))
        return 0
    return load(args)


if __name__ == "__main__":
    sys.exit(main())
