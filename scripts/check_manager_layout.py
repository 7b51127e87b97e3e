#!/usr/bin/env python3
"""Checks the include rule of sdk/manager's folders and prints their include graph.

Every file below sdk/manager/<folder>/ is read for its #include "manager/<other>/..." lines. The
rule: no two folders include each other (the folder graph has no cycle), the two modes (server/,
p2p/) never include each other, and shared/ (the records several folders use) includes no other
folder. Exit status 0 when the rule holds, 1 with the offending include lines when it does not.

    python3 scripts/check_manager_layout.py [repository root]
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"manager/([^/"]+)/([^"]+)"')


def folder_edges(manager_dir):
    """{(from, to): [file:line, ...]} over every include of another manager folder."""
    edges = {}
    for folder in sorted(os.listdir(manager_dir)):
        top = os.path.join(manager_dir, folder)
        if not os.path.isdir(top):
            continue
        for dirpath, _, names in os.walk(top):
            for name in sorted(names):
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8") as text:
                    for number, line in enumerate(text, 1):
                        match = INCLUDE.match(line)
                        if match and match.group(1) != folder:
                            where = f"{os.path.relpath(path, manager_dir)}:{number}"
                            edges.setdefault((folder, match.group(1)), []).append(where)
    return edges


def cycles(edges):
    """Every folder that lies on a cycle of the graph."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)

    def reaches(start, goal):
        seen, todo = set(), [start]
        while todo:
            node = todo.pop()
            for nxt in graph.get(node, ()):
                if nxt == goal:
                    return True
                if nxt not in seen:
                    seen.add(nxt)
                    todo.append(nxt)
        return False

    return sorted(node for node in graph if reaches(node, node))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    manager_dir = os.path.join(root, "sdk", "manager")
    edges = folder_edges(manager_dir)
    for (a, b), where in sorted(edges.items()):
        print(f"{a} -> {b} ({len(where)} includes)")
    faults = []
    looped = cycles(edges)
    if looped:
        faults.append("folders on an include cycle: " + ", ".join(looped))
    for pair in (("server", "p2p"), ("p2p", "server")):
        if pair in edges:
            faults.append(f"{pair[0]} includes {pair[1]}: " + ", ".join(edges[pair]))
    for (a, b), where in sorted(edges.items()):
        if a == "shared":
            faults.append(f"shared includes {b}: " + ", ".join(where))
    for fault in faults:
        print("FAULT: " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
