#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Checks a status object (qelctl status --json) against its description in qelctl(8).

Usage: status_fields.py MAN_PAGE STATUS_JSON

The section THE STATUS OBJECT lists each member as `.It Qq name`, the members of an object (or
of each object of an array) in a nested list. Every member the page lists must be present and
no other; a member whose text says "One of" or "Always" takes only the words it quotes (each
element, for an array); a null only where its text says null; an empty text nowhere. Prints
each disagreement and exits with status 1 when there is one.
"""
import json
import re
import sys


class Member:
    def __init__(self, name):
        self.name = name
        self.body = []
        self.children = None  # {name: Member} of a nested list

    def allowed(self):
        text = " ".join(self.body)
        if not re.search(r"\b(One of|one of|Always)\b", text):
            return None
        return {line.split()[1] for line in self.body if line.startswith(".Qq ")}

    def nullable(self):
        return re.search(r"\bnull\b", " ".join(self.body), re.IGNORECASE) is not None


def documented(page):
    lines = open(page, encoding="utf-8").read().splitlines()
    start = lines.index(".Sh THE STATUS OBJECT")
    root, levels, last = None, [], None
    for line in lines[start + 1:]:
        if line.startswith(".Sh "):
            break
        if line.startswith(".Bl"):
            level = {}
            if root is None:
                root = level
            elif last is not None:
                last.children = level
            levels.append(level)
            last = None
        elif line.startswith(".El"):
            levels.pop()
            last = None
            if not levels:
                break
        elif line.startswith(".It Qq ") and levels:
            last = Member(line.split()[2])
            levels[-1][last.name] = last
        elif last is not None:
            last.body.append(line)
    return root


def check(value, members, path, problems):
    if not isinstance(value, dict):
        problems.append(f"{path}: not an object")
        return
    for name in sorted(set(members) - set(value)):
        problems.append(f"{path}.{name}: documented, missing")
    for name in sorted(set(value) - set(members)):
        problems.append(f"{path}.{name}: present, not documented")
    for name, member in members.items():
        if name not in value:
            continue
        v, where = value[name], f"{path}.{name}"
        if v is None:
            if not member.nullable():
                problems.append(f"{where}: null, which its text does not allow")
            continue
        items = v if isinstance(v, list) else [v]
        allowed = member.allowed()
        for item in items:
            if item == "":
                problems.append(f"{where}: an empty text")
            if allowed is not None and item not in allowed:
                problems.append(f"{where}: {item!r} is not one of {sorted(allowed)}")
            if member.children is not None:
                check(item, member.children, where, problems)


def main():
    members = documented(sys.argv[1])
    status = json.load(open(sys.argv[2], encoding="utf-8"))
    problems = []
    check(status, members, "status", problems)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
