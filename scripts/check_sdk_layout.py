#!/usr/bin/env python3
"""Checks the include directions of the sdk's folders and of sdk/manager's folders.

Every file below sdk/<folder>/ is read for its #include "<other>/..." lines naming another sdk folder.

The sdk's folders stand in layers, lowest first: common and base (the bottom: they include no other
sdk folder), then signal, remote, manager, api. A folder includes only folders of lower layers.

Inside sdk/manager: no two folders include each other (the folder graph has no cycle), the two modes
(server/, p2p/) never include each other, and shared/ (the records several folders use) includes no
other folder.

Prints both include graphs. Exit status 0 when the rules hold, 1 with the offending include lines
when they do not.

    python3 scripts/check_sdk_layout.py [repository root]
"""
import os
import re
import sys

# The sdk's folders, lowest layer first; folders of one tuple include none of each other.
LAYERS = (("common", "base"), ("signal",), ("remote",), ("manager",), ("api",))
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
SDK_INCLUDE = re.compile(r'^\s*#\s*include\s+"(' + "|".join(RANK) + r')/([^"]+)"')
MANAGER_INCLUDE = re.compile(r'^\s*#\s*include\s+"manager/([^/"]+)/([^"]+)"')


def folder_edges(top_dir, pattern):
    """{(from, to): [file:line, ...]} over every include of another folder of top_dir."""
    edges = {}
    for folder in sorted(os.listdir(top_dir)):
        top = os.path.join(top_dir, folder)
        if not os.path.isdir(top):
            continue
        for dirpath, _, names in os.walk(top):
            for name in sorted(names):
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8") as text:
                    for number, line in enumerate(text, 1):
                        match = pattern.match(line)
                        if match and match.group(1) != folder:
                            where = f"{os.path.relpath(path, top_dir)}:{number}"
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


def sdk_faults(sdk_dir):
    edges = folder_edges(sdk_dir, SDK_INCLUDE)
    for (a, b), where in sorted(edges.items()):
        print(f"sdk: {a} -> {b} ({len(where)} includes)")
    faults = []
    for (a, b), where in sorted(edges.items()):
        if a not in RANK:
            faults.append(f"{a} is no sdk layer and includes {b}: " + ", ".join(where))
        elif RANK[b] >= RANK[a]:
            faults.append(f"{a} includes {b}, which is not below it: " + ", ".join(where))
    return faults


def manager_faults(manager_dir):
    edges = folder_edges(manager_dir, MANAGER_INCLUDE)
    for (a, b), where in sorted(edges.items()):
        print(f"manager: {a} -> {b} ({len(where)} includes)")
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
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    sdk_dir = os.path.join(root, "sdk")
    faults = sdk_faults(sdk_dir) + manager_faults(os.path.join(sdk_dir, "manager"))
    for fault in faults:
        print("FAULT: " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
