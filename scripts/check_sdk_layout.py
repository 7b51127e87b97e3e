#!/usr/bin/env python3
"""Checks the include directions of the sdk's folders and of sdk/manager's folders.

Every file below sdk/<folder>/ is read for its #include lines, and each is resolved as the compiler
resolves it: a quoted name in the including file's own folder first, then (quoted or not) in the sdk's
include paths in order (sdk/include, sdk). An include that resolves to a file of another sdk folder
is an edge of the graph, whichever way it is written ("manager/core/x.h", "../manager/core/x.h"); one
that resolves to no file of the sdk (the system's, another library's) is not.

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
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# The sdk's include paths, in the order its CMakeLists gives them to the compiler.
INCLUDE_PATHS = ("include", "")


def resolve(sdk_dir, including_file, quote, name):
    """The file an include names, as the compiler finds it; None when it is no file of the sdk."""
    bases = [os.path.dirname(including_file)] if quote == '"' else []
    bases += [os.path.join(sdk_dir, path) for path in INCLUDE_PATHS]
    for base in bases:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate):
            return candidate
    return None


def folder_of(top_dir, path):
    """The first folder of path below top_dir; None when path is not below it."""
    relative = os.path.relpath(path, top_dir)
    parts = relative.split(os.sep)
    if parts[0] == os.pardir or len(parts) < 2:
        return None
    return parts[0]


def folder_edges(sdk_dir, top_dir):
    """{(from, to): [file:line, ...]} over every include, resolved, of another folder of top_dir."""
    sdk_dir = os.path.normpath(sdk_dir)
    top_dir = os.path.normpath(top_dir)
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
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = resolve(sdk_dir, path, match.group(1), match.group(2))
                        other = folder_of(top_dir, target) if target else None
                        if other and other != folder:
                            where = f"{os.path.relpath(path, top_dir)}:{number}"
                            edges.setdefault((folder, other), []).append(where)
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
    # The public header folder is no layer: every folder may include it.
    edges = {pair: where for pair, where in folder_edges(sdk_dir, sdk_dir).items() if pair[1] != "include"}
    for (a, b), where in sorted(edges.items()):
        print(f"sdk: {a} -> {b} ({len(where)} includes)")
    faults = []
    for (a, b), where in sorted(edges.items()):
        if a not in RANK:
            faults.append(f"{a} is no sdk layer and includes {b}: " + ", ".join(where))
        elif RANK[b] >= RANK[a]:
            faults.append(f"{a} includes {b}, which is not below it: " + ", ".join(where))
    return faults


def manager_faults(sdk_dir):
    edges = folder_edges(sdk_dir, os.path.join(sdk_dir, "manager"))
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
    faults = sdk_faults(sdk_dir) + manager_faults(sdk_dir)
    for fault in faults:
        print("FAULT: " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
