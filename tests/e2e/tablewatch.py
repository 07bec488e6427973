#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The daemon's nftables table as the cases compare it, and how long a damage to it lasts.
Runs in the router's namespace.

  snapshot [--handles]
      the table inet qeld in a form to compare: its sets, chains and rules as the kernel lists
      them, without handles (with --handles: with them, so that a table built anew differs),
      each set's elements sorted as "MAC" or "MAC timeout"; "absent" without the table.
  ends MAC
      when MAC's element in the set admitted ends by its timeout, in milliseconds of the
      calendar clock; "none" for an element without a timeout, "absent" without one.
  watch --expect FILE --log LOG --daemon PID [--handles] [--bound S] [--still S] -- COMMAND...
      runs COMMAND (the damage), then lists the table over and over against the snapshot in
      FILE, while one thread follows LOG (the daemon's log file) for its heal line and
      another the kernel's notices of committed transactions (nft monitor), each of which
      names the process that made it. Without --still: until the table is whole again, the
      heal line has come and the daemon has committed, and a moment more, at most S seconds
      (default 2). With --still S: for S seconds, counting listings that differ. Prints

        commit_ms=C heal_ms=H whole_ms=W heal_line_ms=L daemon_commits=N polls=P
        damaged_polls=X flaps=F whole=yes|no damage_at=T heal_at=T

      C: from COMMAND's start until the kernel committed its change (-1: it committed
      nothing); the others from that commit on (-1: never): H until the daemon's first
      transaction after it, W until the first listing after the last damaged one that showed
      the table whole, L until the heal line came; N: the daemon's transactions after the
      damage; F: times the table was damaged again after it had been whole; T: the damage's
      and the heal's commit in milliseconds of the calendar clock (0: none). Then
      "heal_line TEXT" when there was one, and "command_status N" when COMMAND failed.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import threading
import time

HEAL_LINE = re.compile(r"Firewall layout damaged[^\n]*(?=\n)")
# Listings taken after the table is whole and its heal line has come: a second change shows.
SETTLE_SECONDS = 0.2
# Time for nft monitor to subscribe before the damage; it says nothing when it has.
MONITOR_START_SECONDS = 0.2
# However long the case asks for, a watch ends by itself.
LONGEST_SECONDS = 30.0


def listing(handles):
    run = subprocess.run(["nft", "-j", "list", "table", "inet", "qeld"], capture_output=True, text=True)
    if run.returncode != 0:
        return "absent"
    parts = []
    for item in json.loads(run.stdout)["nftables"]:
        (kind, body), = item.items()
        if kind == "metainfo":
            continue
        body = dict(body)
        if not handles:
            body.pop("handle", None)
        if kind == "set":
            elements = []
            for e in body.pop("elem", []):
                if isinstance(e, dict):
                    e = e["elem"]
                    elements.append(e["val"] + (" timeout" if "timeout" in e else ""))
                else:
                    elements.append(e)
            body["elem"] = sorted(elements)
        parts.append(json.dumps({kind: body}, sort_keys=True))
    return "\n".join(parts)


UNITS = {"d": 86400000, "h": 3600000, "m": 60000, "s": 1000, "ms": 1}


def duration_ms(text):
    return sum(int(n) * UNITS[u] for n, u in re.findall(r"(\d+)(ms|d|h|m|s)", text))


def ends(mac):
    asked = time.time()
    run = subprocess.run(["nft", "list", "set", "inet", "qeld", "admitted"], capture_output=True, text=True)
    listed = (asked + time.time()) / 2 * 1000
    match = re.search(re.escape(mac.lower()) + r"(?: timeout \S+)?(?: expires (\S+?))?[,\s}]", run.stdout)
    if not match:
        return "absent"
    return "none" if match.group(1) is None else "%d" % (listed + duration_ms(match.group(1)))


class LogFollower(threading.Thread):
    """The first heal line LOG gets from now on, and when it came."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.offset = os.path.getsize(path)
        self.line = None
        self.at = None
        self.done = threading.Event()

    def run(self):
        text = ""
        with open(self.path, errors="replace") as log:
            log.seek(self.offset)
            while not self.done.is_set():
                chunk = log.read()
                if chunk:
                    text += chunk
                    match = HEAL_LINE.search(text)
                    if match and self.line is None:
                        self.at = time.monotonic()
                        self.line = match.group(0)
                        return
                else:
                    time.sleep(0.001)


class Monitor(threading.Thread):
    """When each transaction was committed, and by which process."""

    GENERATION = re.compile(r"^# new generation \d+ by process (\d+)")

    def __init__(self):
        super().__init__(daemon=True)
        self.process = subprocess.Popen(["stdbuf", "-oL", "nft", "monitor"], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.commits = []  # (when, pid)
        self.calendar = {}  # the same moments on the calendar clock

    def run(self):
        for line in self.process.stdout:
            match = self.GENERATION.match(line)
            if match:
                self.commits.append((time.monotonic(), int(match.group(1))))
                self.calendar[self.commits[-1][0]] = time.time() * 1000

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.join(1)


def watch(args):
    with open(args.expect) as f:
        expected = f.read().rstrip("\n")
    monitor = Monitor()
    monitor.start()
    time.sleep(MONITOR_START_SECONDS)
    follower = LogFollower(args.log)
    follower.start()
    start = time.monotonic()
    status = subprocess.run(args.command).returncode
    done = time.monotonic()

    def damage_commit():
        return next((at for at, pid in monitor.commits if at >= start and pid != args.daemon), None)

    def daemon_commits(after):
        return [at for at, pid in monitor.commits if after is not None and at >= after and pid == args.daemon]

    bound = min(args.still if args.still is not None else args.bound, LONGEST_SECONDS)
    polls = damaged = flaps = 0
    whole_at = None
    settled_since = None
    while time.monotonic() - done < bound:
        now = listing(args.handles)
        seen = time.monotonic()
        polls += 1
        if now != expected:
            damaged += 1
            if whole_at is not None:
                flaps += 1
            whole_at = settled_since = None
        elif whole_at is None:
            whole_at = seen
        healed = follower.line is not None and daemon_commits(damage_commit())
        if args.still is None and whole_at is not None and healed:
            settled_since = settled_since or seen
            if seen - settled_since >= SETTLE_SECONDS:
                break
    follower.done.set()
    follower.join(1)
    whole = listing(args.handles) == expected
    monitor.stop()
    committed = damage_commit()
    heals = daemon_commits(committed)

    def ms(at, since=committed):
        return -1 if at is None or since is None else int(round((at - since) * 1000))

    healed = heals[0] if heals else None
    print("commit_ms=%d heal_ms=%d whole_ms=%d heal_line_ms=%d daemon_commits=%d polls=%d "
          "damaged_polls=%d flaps=%d whole=%s damage_at=%d heal_at=%d"
          % (ms(committed, start), ms(healed), ms(whole_at), ms(follower.at), len(heals), polls,
             damaged, flaps, "yes" if whole else "no", monitor.calendar.get(committed, 0),
             monitor.calendar.get(healed, 0)))
    if follower.line is not None:
        print("heal_line", follower.line)
    if status != 0:
        print("command_status", status)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command_name", required=True)
    p = sub.add_parser("snapshot")
    p.add_argument("--handles", action="store_true")
    p = sub.add_parser("ends")
    p.add_argument("mac")
    p = sub.add_parser("watch")
    p.add_argument("--expect", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--daemon", type=int, required=True)
    p.add_argument("--handles", action="store_true")
    p.add_argument("--bound", type=float, default=2.0)
    p.add_argument("--still", type=float)
    p.add_argument("command", nargs="+")
    args = parser.parse_args()
    if args.command_name == "snapshot":
        print(listing(args.handles))
    elif args.command_name == "ends":
        print(ends(args.mac))
    else:
        watch(args)


if __name__ == "__main__":
    sys.exit(main())
