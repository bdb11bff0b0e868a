"""tools/check_layers.py: the folder order of src/ and its allow-list."""
import importlib.util
import os

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SPEC = importlib.util.spec_from_file_location(
    "check_layers", os.path.join(HERE, "..", "..", "tools", "check_layers.py"))
check_layers = importlib.util.module_from_spec(SPEC)
SPEC.loader.exec_module(check_layers)


def tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, "src", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


@pytest.mark.parametrize("allowed, files, problems", [
    # Down the stack and inside a folder: fine.
    ([], {"site/nuke.cpp": '#include "db/dirlog.h"\n#include "site/nuke.h"\n',
          "db/dirlog.h": '#include "process/log.h"\n'}, []),
    # Up the stack without an entry.
    ([], {"transfer/store.cpp": '#include "files/realpath.h"\n'},
     ["src/transfer/store.cpp:1: includes files/realpath.h from a higher layer"]),
    # An entry lets exactly its pattern through.
    ([("transfer/*.cpp", "files/realpath.h", "why")],
     {"transfer/store.cpp": '#include "files/realpath.h"\n#include "files/glob.h"\n'},
     ["src/transfer/store.cpp:2: includes files/glob.h from a higher layer"]),
    # A library never includes upward, whatever the list says.
    ([("db/*", "wire/*", "why")], {"db/dupefile.cpp": '#include "wire/reply.h"\n'},
     ["src/db/dupefile.cpp:1: includes wire/reply.h from a higher layer",
      "allow-list entry matches nothing: db/* -> wire/*"]),
    # An entry that matches nothing is stale.
    ([("files/ack.cpp", "site/totals.h", "why")], {"files/ack.cpp": "\n"},
     ["allow-list entry matches nothing: files/ack.cpp -> site/totals.h"]),
    # A folder outside the stack, and a header from nowhere.
    ([], {"misc/x.cpp": "\n", "files/a.cpp": '#include "nowhere/x.h"\n'},
     ["src/files/a.cpp:1: nowhere/x.h is in no known folder",
      "src/misc/x.cpp: folder misc is not in the layer list"]),
])
def test_layering(tmp_path, monkeypatch, capsys, allowed, files, problems):
    monkeypatch.setattr(check_layers, "ALLOWED", allowed)
    tree(str(tmp_path), files)
    status = check_layers.main(str(tmp_path))
    lines = capsys.readouterr().out.splitlines()
    assert sorted(lines[:-1]) == sorted(problems)
    assert lines[-1] == "check_layers: %d problem(s)" % len(problems)
    assert status == (1 if problems else 0)
