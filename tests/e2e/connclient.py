#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Many portal connections at once from one device, for the cases of the concurrent portal.

  hold --idle HOST:PORT --trickle HOST:PORT --count N --seconds S --ready FILE --out FILE
       [--reopen]
      holds N connections that send nothing and N that send a request a byte a second; writes
      the wall-clock time to FILE once all are connected; ends when all were cut, or after S
      seconds (with --reopen each cut connection is opened again until then, and one that
      cannot be opened is tried again a second later)
  burst HOST PORT --count N --payload TEXT --expect TEXT --ready FILE --go FILE --out FILE
      opens N connections, writes FILE, waits for the go file, then sends TEXT on all of them
      at once and reads every answer to its end; {n} in the texts is the connection's number
  open HOST PORT --sources IP,... --per-source N --settle S --hold S --ready FILE --out FILE
       [--release FILE] [--trickle] [--quiet-max S]
      opens N connections from each source address, one after another, and watches them for
      S seconds: those closed meanwhile were refused by the portal; writes what it saw to the
      ready file, then holds the others until the release file appears or --hold runs out;
      with --trickle each open connection sends a request a byte a second from when all are
      open; with --quiet-max the settle counts from the last close seen instead, for a portal
      still taking its queue, but ends this long after the last connect at the latest
  flood HOST PORT --sources IP,... --attempts N --batch B --seconds S --out FILE
       [--watch-pid PID]
      non-blocking connects in batches of B, each batch held until the next is connected, up
      to N attempts or S seconds; with --watch-pid, samples that process's descriptor count
  linger HOST PORT --payload TEXT --after TEXT --every S --seconds S --out FILE
      sends TEXT, reads the answer, then keeps sending AFTER every S seconds without closing:
      when did the answer, its end of stream and the portal's close (a reset of our sending)
      come

Texts take backslash escapes (\\r, \\n). Every wait is bounded; each command writes one JSON
object to its --out file. Endings: eof (a normal end of stream), reset (ECONNRESET), timeout.
"""
import argparse
import codecs
import errno
import json
import os
import selectors
import socket
import sys
import threading
import time

TRICKLE_REQUEST = b"GET /trickling/slowly HTTP/1.0\r\nHost: trickle.test\r\n\r\n"
# Linux knows it; Python does not always name it.
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


def text(arg):
    return codecs.decode(arg, "unicode_escape").encode("latin-1")


def address(arg):
    host, port = arg.rsplit(":", 1)
    return host, int(port)


def write_json(path, value):
    with open(path + ".tmp", "w") as f:
        json.dump(value, f)
    os.rename(path + ".tmp", path)  # a reader never sees half of it


def ms(seconds):
    return int(round(seconds * 1000))


def status_of(answer):
    if answer.startswith(b"HTTP/1.0 ") and answer[9:12].isdigit():
        return answer[9:12].decode()
    return "none" if not answer else "other"


def count(table, key):
    table[key] = table.get(key, 0) + 1


def sock_from(source):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if source:
        # The port is chosen at connect, per destination: thousands of connects from few
        # addresses never run out of ports on bind.
        sock.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        sock.bind((source, 0))
    return sock


def recv_ending(sock, into):
    """Reads what waits; returns None while the stream goes on, else eof or reset."""
    while True:
        try:
            chunk = sock.recv(65536, socket.MSG_DONTWAIT)
        except (BlockingIOError, InterruptedError):
            return None
        except ConnectionResetError:
            return "reset"
        except OSError as e:
            return "error:%s" % errno.errorcode.get(e.errno, e.errno)
        if not chunk:
            return "eof"
        into.extend(chunk)


# ---- hold ----

class Held:
    def __init__(self, kind, target):
        self.kind = kind
        self.sock = socket.create_connection(target, timeout=2)
        self.sock.setblocking(False)
        self.opened = time.monotonic()
        self.sent = 0
        self.answer = bytearray()


def hold(args):
    targets = {"idle": address(args.idle), "trickle": address(args.trickle)}
    sel = selectors.DefaultSelector()
    live = []
    retry = []
    result = {"opened": 0, "cut": 0, "open_at_end": 0, "connect_failed": 0, "endings": {},
              "statuses": {}, "held_ms_min": None, "held_ms_max": None, "first_cut": None}

    def open_one(kind):
        h = Held(kind, targets[kind])
        sel.register(h.sock, selectors.EVENT_READ, h)
        live.append(h)
        result["opened"] += 1

    for _ in range(args.count):
        open_one("idle")
        open_one("trickle")
    start = time.monotonic()
    with open(args.ready, "w") as f:
        f.write("%.3f\n" % time.time())
    stop = start + args.seconds
    next_byte = start
    while (live or retry) and time.monotonic() < stop:
        now = time.monotonic()
        if now >= next_byte:
            # A connection that could not be opened again is tried once a second.
            for kind in retry[:]:
                retry.remove(kind)
                try:
                    open_one(kind)
                except OSError:
                    result["connect_failed"] += 1
                    retry.append(kind)
            for h in live:
                if h.kind == "trickle" and h.sent < len(TRICKLE_REQUEST):
                    try:
                        h.sent += h.sock.send(TRICKLE_REQUEST[h.sent:h.sent + 1])
                    except OSError:
                        pass  # cut meanwhile: the read below tells how
            next_byte += 1.0
        for key, _ in sel.select(max(0.0, min(next_byte, stop) - time.monotonic())):
            h = key.data
            ending = recv_ending(h.sock, h.answer)
            if ending is None:
                continue
            held = time.monotonic() - h.opened
            sel.unregister(h.sock)
            h.sock.close()
            live.remove(h)
            result["cut"] += 1
            count(result["endings"], ending)
            count(result["statuses"], status_of(bytes(h.answer)))
            result["held_ms_min"] = min(ms(held), result["held_ms_min"] or 10 ** 9)
            result["held_ms_max"] = max(ms(held), result["held_ms_max"] or 0)
            if result["first_cut"] is None:
                result["first_cut"] = round(time.time(), 3)
            if args.reopen and time.monotonic() < stop:
                try:
                    open_one(h.kind)
                except OSError:
                    result["connect_failed"] += 1
                    retry.append(h.kind)
    result["open_at_end"] = len(live)
    for h in live:
        h.sock.close()
    write_json(args.out, result)
    return 0


# ---- burst ----

def burst(args):
    payload, expect = args.payload, text(args.expect) if args.expect else None
    socks = [socket.create_connection((args.host, args.port), timeout=5) for _ in range(args.count)]
    with open(args.ready, "w") as f:
        f.write("%.3f\n" % time.time())
    give_up = time.monotonic() + args.timeout
    while not os.path.exists(args.go):
        if time.monotonic() > give_up:
            return 2
        time.sleep(0.002)
    started = time.monotonic()
    sel = selectors.DefaultSelector()
    answers = {}
    for n, sock in enumerate(socks, 1):
        sock.sendall(text(payload.replace("{n}", str(n))))
        sock.setblocking(False)
        answers[sock] = (n, bytearray())
        sel.register(sock, selectors.EVENT_READ)
    result = {"count": args.count, "bytes_sent": len(text(payload.replace("{n}", "1"))),
              "whole": 0, "endings": {}, "wrong": [], "max_ms": 0}
    while answers and time.monotonic() < give_up:
        for key, _ in sel.select(max(0.0, give_up - time.monotonic())):
            n, answer = answers[key.fileobj]
            ending = recv_ending(key.fileobj, answer)
            if ending is None:
                continue
            sel.unregister(key.fileobj)
            key.fileobj.close()
            del answers[key.fileobj]
            count(result["endings"], ending)
            result["max_ms"] = max(result["max_ms"], ms(time.monotonic() - started))
            wanted = text(args.expect.replace("{n}", str(n))) if expect is not None else None
            if ending == "eof" and (wanted is None or bytes(answer) == wanted):
                result["whole"] += 1
            elif len(result["wrong"]) < 5:
                result["wrong"].append({"n": n, "ending": ending,
                                        "answer": bytes(answer).decode("latin-1")})
    for sock in answers:
        count(result["endings"], "timeout")
        sock.close()
    write_json(args.out, result)
    return 0


# ---- open ----

def open_many(args):
    sources = args.sources.split(",")
    conns = []
    sel = selectors.DefaultSelector()

    def look():
        # What has been closed so far, without waiting.
        for key, _ in sel.select(0):
            c = key.data
            ending = recv_ending(c["sock"], c["answer"])
            if ending is not None:
                c["ending"], c["after_ms"] = ending, ms(time.monotonic() - c["opened"])
                sel.unregister(c["sock"])

    next_byte = [None]

    def trickle():
        if next_byte[0] is None or time.monotonic() < next_byte[0]:
            return
        for c in conns:
            if c["ending"] is None and c["sent"] < len(TRICKLE_REQUEST):
                try:
                    c["sent"] += c["sock"].send(TRICKLE_REQUEST[c["sent"]:c["sent"] + 1])
                except OSError:
                    pass  # cut meanwhile: the next look tells how
        next_byte[0] += 1.0

    def watch(until):
        while time.monotonic() < until and any(c["ending"] is None for c in conns):
            wake = until if next_byte[0] is None else min(until, next_byte[0])
            sel.select(max(0.0, wake - time.monotonic()))
            look()
            trickle()

    for _ in range(args.per_source):
        for source in sources:
            sock = sock_from(source)
            sock.settimeout(5)
            sock.connect((args.host, args.port))
            sock.setblocking(False)
            c = {"sock": sock, "source": source, "opened": time.monotonic(), "ending": None,
                 "after_ms": None, "answer": bytearray(), "sent": 0}
            conns.append(c)
            sel.register(sock, selectors.EVENT_READ, c)
            # Seen between the connects, a connection closed at once is timed as such.
            look()

    opened_all = time.monotonic()
    if args.trickle:
        next_byte[0] = opened_all
        trickle()
    watch(opened_all + args.settle)
    if args.quiet_max:
        latest = opened_all + args.quiet_max
        while time.monotonic() < latest and any(c["ending"] is None for c in conns):
            last_cut = max([c["opened"] + c["after_ms"] / 1000.0 for c in conns
                            if c["ending"] is not None], default=opened_all)
            quiet_from = max(last_cut, opened_all) + args.settle
            if time.monotonic() >= quiet_from:
                break
            watch(min(latest, quiet_from))
    cut = [c for c in conns if c["ending"] is not None]
    seen = {"opened": len(conns), "open_ms": ms(opened_all - conns[0]["opened"]),
            "settled_ms": ms(time.monotonic() - opened_all),
            "cut_at_once": len(cut), "held": len(conns) - len(cut),
            "cut_max_ms": max([c["after_ms"] for c in cut], default=None), "endings": {},
            "cut_with_bytes": sum(1 for c in cut if c["answer"]), "cut_per_source": {}}
    for c in cut:
        count(seen["endings"], c["ending"])
        count(seen["cut_per_source"], c["source"])
    write_json(args.ready, seen)
    until = time.monotonic() + args.hold
    while time.monotonic() < until and not (args.release and os.path.exists(args.release)):
        watch(min(until, time.monotonic() + 0.05))
    later = [c for c in conns if c["ending"] is not None and c not in cut]
    seen["cut_while_held"] = len(later)
    seen["held_ms_min"] = min([c["after_ms"] for c in later], default=None)
    for c in conns:
        c["sock"].close()
    write_json(args.out, seen)
    return 0


# ---- flood ----

def flood(args):
    sources = args.sources.split(",")
    samples = []
    done = threading.Event()

    def sample():
        # As often as it can: a peak lasts only while the daemon handles one batch of events.
        path = "/proc/%d/fd" % args.watch_pid
        while not done.is_set():
            try:
                samples.append(len(os.listdir(path)))
            except OSError:
                samples.append(-1)  # the process is gone
            done.wait(0.0)

    sampler = None
    if args.watch_pid:
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
    result = {"attempts": 0, "connected": 0, "failed": {}, "cut_by_portal": 0, "batches": 0}
    start = time.monotonic()
    stop = start + args.seconds
    previous = []
    n = 0
    while result["attempts"] < args.attempts and time.monotonic() < stop:
        batch = []
        for _ in range(min(args.batch, args.attempts - result["attempts"])):
            sock = sock_from(sources[n % len(sources)])
            n += 1
            sock.setblocking(False)
            err = sock.connect_ex((args.host, args.port))
            result["attempts"] += 1
            if err not in (0, errno.EINPROGRESS):
                count(result["failed"], errno.errorcode.get(err, str(err)))
                sock.close()
                continue
            batch.append(sock)
        sel = selectors.DefaultSelector()
        for sock in batch:
            sel.register(sock, selectors.EVENT_WRITE)
        pending = set(batch)
        until = min(stop, time.monotonic() + 2.0)
        while pending and time.monotonic() < until:
            for key, _ in sel.select(max(0.0, until - time.monotonic())):
                sock = key.fileobj
                sel.unregister(sock)
                pending.discard(sock)
                err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err == 0:
                    result["connected"] += 1
                else:
                    count(result["failed"], errno.errorcode.get(err, str(err)))
        for sock in pending:
            count(result["failed"], "connect_timeout")
        sel.close()
        # The batch before is let go only now: two batches are open at a time.
        for sock in previous:
            if recv_ending(sock, bytearray()) is not None:
                result["cut_by_portal"] += 1
            sock.close()
        previous = batch
        result["batches"] += 1
    for sock in previous:
        sock.close()
    result["seconds"] = round(time.monotonic() - start, 3)
    done.set()
    if sampler:
        sampler.join()
        result["fd_samples"] = len(samples)
        result["fd_max"] = max(samples, default=None)
        result["fd_min"] = min(samples, default=None)
    write_json(args.out, result)
    return 0


# ---- linger ----

def linger(args):
    sock = socket.create_connection((args.host, args.port), timeout=5)
    sock.setblocking(False)
    start = time.monotonic()
    stop = start + args.seconds
    sock.sendall(text(args.payload))
    answer = bytearray()
    result = {"answer": None, "ending": None, "answer_ms": None, "eof_ms": None,
              "closed_ms": None, "sent_after": 0}
    after = text(args.after)
    next_send = time.monotonic()
    while time.monotonic() < stop and result["closed_ms"] is None:
        if result["ending"] is None:
            ending = recv_ending(sock, answer)
            if answer and result["answer_ms"] is None:
                result["answer_ms"] = ms(time.monotonic() - start)
            if ending is not None:
                result["ending"] = ending
                result["eof_ms"] = ms(time.monotonic() - start)
        if time.monotonic() >= next_send:
            try:
                sock.send(after, socket.MSG_DONTWAIT | socket.MSG_NOSIGNAL)
                result["sent_after"] += len(after)
            except BlockingIOError:
                pass
            except OSError:
                # Our bytes met a closed socket: the portal has let the connection go.
                result["closed_ms"] = ms(time.monotonic() - start)
                break
            next_send += args.every
        time.sleep(0.005)
    sock.close()
    result["answer"] = bytes(answer).decode("latin-1")
    write_json(args.out, result)
    return 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("hold")
    p.add_argument("--idle", required=True)
    p.add_argument("--trickle", required=True)
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--seconds", type=float, required=True)
    p.add_argument("--reopen", action="store_true")
    p.add_argument("--ready", required=True)
    p.add_argument("--out", required=True)
    p = sub.add_parser("burst")
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--payload", required=True)
    p.add_argument("--expect")
    p.add_argument("--ready", required=True)
    p.add_argument("--go", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--timeout", type=float, default=10.0)
    p = sub.add_parser("open")
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("--sources", required=True)
    p.add_argument("--per-source", type=int, required=True)
    p.add_argument("--settle", type=float, default=1.0)
    p.add_argument("--hold", type=float, default=10.0)
    p.add_argument("--release")
    p.add_argument("--trickle", action="store_true")
    p.add_argument("--quiet-max", type=float)
    p.add_argument("--ready", required=True)
    p.add_argument("--out", required=True)
    p = sub.add_parser("flood")
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("--sources", required=True)
    p.add_argument("--attempts", type=int, required=True)
    p.add_argument("--batch", type=int, default=250)
    p.add_argument("--seconds", type=float, required=True)
    p.add_argument("--watch-pid", type=int)
    p.add_argument("--out", required=True)
    p = sub.add_parser("linger")
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("--payload", required=True)
    p.add_argument("--after", required=True)
    p.add_argument("--every", type=float, default=0.1)
    p.add_argument("--seconds", type=float, default=4.0)
    p.add_argument("--out", required=True)
    args = parser.parse_args()
    return {"hold": hold, "burst": burst, "open": open_many, "flood": flood,
            "linger": linger}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
