#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""What the daemon's table inet qeld holds, for the end-to-end cases of the nft backend.

Usage: nft -j list table inet qeld | nftstate.py elements
       nft -j list table inet qeld | nftstate.py layout DEVICES
       nft -j list table inet qeld | nftstate.py flush TYPE HOOK
       nft list table inet qeld | nftstate.py outline

elements: one line per element, "SET MAC TIMEOUT" (the element's timeout in whole seconds, or
"-" for none), sorted; nothing when there is no table.
layout: what is wrong with the table, or nothing: a base chain at each of the four hooks of
the daemon with its type and priority (each just before the router's own of its hook), one
regular chain (IPv6's refusals), each with as many rules as the daemon builds, the two MAC sets,
and DEVICES elements in them. Base chains are known by their hook, not their name.
flush: the JSON command (for nft -j -f) that flushes the base chain of TYPE at HOOK; in JSON a
chain's name is a plain string, whatever words nft's own syntax reserves.
outline: the text listing with the element lists taken out of their sets and put after the
table as sorted "element SET MAC" lines, without timeouts and expiries: what a rebuild that
puts every admission back leaves exactly as it was.
"""
import json
import re
import sys

# (type, hook, priority) of each base chain: rules it holds (inspect has a second one with a
# filter port, -f).
BASE_CHAINS = {
    ("filter", "prerouting", -160): {3},
    ("nat", "prerouting", -110): {1, 2},
    ("filter", "forward", -10): {10},
    ("nat", "postrouting", 90): {1},
}
REGULAR_RULES = {4}  # refuse6
SETS = ("admitted", "filtered")
MAC = re.compile(r"\b[0-9a-fA-F]{2}(?::[0-9a-fA-F]{2}){5}\b")


def objects(text):
    if not text.strip():
        return []
    return [next(iter(o.items())) for o in json.loads(text)["nftables"]]


def elements(items):
    rows = []
    for kind, o in items:
        if kind != "set":
            continue
        for e in o.get("elem", []):
            if isinstance(e, dict):
                e = e["elem"]
                rows.append((o["name"], e["val"].lower(), str(e.get("timeout", "-"))))
            else:
                rows.append((o["name"], str(e).lower(), "-"))
    return sorted(rows)


def chain_name(items, kind, hook):
    for k, o in items:
        if k == "chain" and o.get("type") == kind and o.get("hook") == hook:
            return o["name"]
    return None


def layout_problems(items, devices):
    if not any(kind == "table" for kind, _ in items):
        return ["table inet qeld is missing"]
    problems = []
    counts = {}
    for kind, o in items:
        if kind == "rule":
            counts[o["chain"]] = counts.get(o["chain"], 0) + 1
    chains = [o for kind, o in items if kind == "chain"]
    base = {(c["type"], c["hook"], c["prio"]): c["name"] for c in chains if "hook" in c}
    regular = [c["name"] for c in chains if "hook" not in c]
    if sorted(base) != sorted(BASE_CHAINS) or len(regular) != 1:
        problems.append("base chains %s and regular chains %s, expected %s and one" %
                        (sorted(base), regular, sorted(BASE_CHAINS)))
    wanted = [(base[key], rules) for key, rules in BASE_CHAINS.items() if key in base]
    wanted += [(name, REGULAR_RULES) for name in regular[:1]]
    for name, allowed in wanted:
        if counts.get(name, 0) not in allowed:
            problems.append("chain %s holds %d rules, expected %s" % (
                name, counts.get(name, 0), " or ".join(map(str, sorted(allowed)))))
    sets = {o["name"]: o for kind, o in items if kind == "set"}
    for name in SETS:
        s = sets.get(name)
        if s is None or s.get("type") != "ether_addr" or "timeout" not in s.get("flags", []):
            problems.append("no set %s of ether_addr with timeouts" % name)
    if sorted(sets) != sorted(SETS):
        problems.append("sets %s, expected %s" % (sorted(sets), list(SETS)))
    count = len(elements(items))
    if count != devices:
        problems.append("%d elements in the sets, expected %d" % (count, devices))
    return problems


def outline(text):
    kept, listed, current, inside = [], [], None, False
    for line in text.splitlines():
        m = re.match(r"\tset (\w+) \{", line)
        if m:
            current = m.group(1)
        if line.startswith("\t\telements = {"):
            inside = True
        if inside:
            listed += ["element %s %s" % (current, mac.lower()) for mac in MAC.findall(line)]
            inside = not line.rstrip().endswith("}")
        else:
            kept.append(line)
    return "".join(line + "\n" for line in kept + sorted(listed))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    text = sys.stdin.read()
    if sys.argv[1] == "elements":
        for row in elements(objects(text)):
            print(" ".join(row))
    elif sys.argv[1] == "layout":
        for problem in layout_problems(objects(text), int(sys.argv[2])):
            print(problem)
    elif sys.argv[1] == "flush":
        name = chain_name(objects(text), sys.argv[2], sys.argv[3])
        if name is None:
            sys.exit("no base chain of type %s at %s" % (sys.argv[2], sys.argv[3]))
        print(json.dumps({"nftables": [{"flush": {"chain": {
            "family": "inet", "table": "qeld", "name": name}}}]}))
    elif sys.argv[1] == "outline":
        sys.stdout.write(outline(text))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
