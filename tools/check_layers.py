#!/usr/bin/env python3
"""Keeps the includes of src/ running one way.

The folders of src/ form a stack, lowest first (LAYERS). A file may include
headers of its own folder and of the folders below it. An include that runs
up the stack must match an ALLOWED entry, which gives its reason. Exits 1 and
names each offending include otherwise; also fails on an ALLOWED entry that
no longer matches anything, so the list does not rot.

Usage: check_layers.py [repository root]
"""
import fnmatch
import os
import re
import sys

# Lowest first. Folders on one row are peers: they may include each other.
LAYERS = [
    ["process"],   # start-up, configuration, logging, signals, utilities, client paths, system layer
    ["accounts"],  # user and group records and files, passwd and group files
    ["db"],        # site databases: dirlog, dupes, nuke log, last-online, oneliners, requests
    ["wire"],      # control connection: replies, reply strings, colours, line reader, TLS
    ["texts"],     # renderer: site texts, directives, cookies
    ["session"],   # login, session end, online table, rights, STAT
    ["transfer"],  # data connections, downloads, uploads
    ["files"],     # paths, file commands, glob, lister
    ["site"],      # SITE commands on the site databases, the line directives
    ["admin"],     # SITE commands that administer accounts
    ["control"],   # command reader, grammar and dispatch
    ["main.cpp"],
]

# The libraries: they never include anything above them, allow-listed or not.
LIBRARIES = {"process", "accounts", "db"}

# The includes that run up the stack, each with its reason. Patterns are
# fnmatch patterns over paths below src/. Keep this list short: an include
# that is not here either goes down the stack or is a layering fault.
ALLOWED = [
    ("session/status.cpp", "transfer/dataconn.h",
     "STAT reports the state of the data connection"),
    ("transfer/store.cpp", "files/pathfilter.h",
     "uploads obey the same name rules as the file commands"),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def allowed_reason(rel, header, seen):
    for i, (pattern, target, reason) in enumerate(ALLOWED):
        if fnmatch.fnmatch(rel, pattern) and fnmatch.fnmatch(header, target):
            seen.add(i)
            return reason
    return None


def level_of(top):
    for i, row in enumerate(LAYERS):
        if top in row:
            return i
    return None


def main(root):
    src = os.path.join(root, "src")
    errors = []
    seen_allowed = set()  # indexes of ALLOWED entries that matched
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src)
            top = rel.split(os.sep)[0]
            mine = level_of(top)
            if mine is None:
                errors.append(f"src/{rel}: folder {top} is not in the layer list")
                continue
            with open(path, encoding="utf-8") as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    header = m.group(1)
                    theirs = level_of(header.split("/")[0])
                    if theirs is None:
                        errors.append(f"src/{rel}:{lineno}: {header} is in no known folder")
                        continue
                    if theirs <= mine:
                        continue
                    reason = None if top in LIBRARIES else allowed_reason(rel, header, seen_allowed)
                    if reason is None:
                        errors.append(f"src/{rel}:{lineno}: includes {header} from a higher layer")
    for i, (pattern, header, _) in enumerate(ALLOWED):
        if i not in seen_allowed:
            errors.append(f"allow-list entry matches nothing: {pattern} -> {header}")
    for e in errors:
        print(e)
    print(f"check_layers: {len(errors)} problem(s)")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
