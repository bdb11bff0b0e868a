#!/usr/bin/env python3
"""Lay out the demo site under demo/site and serve it on 127.0.0.1:2121
through socat (one korvexd per connection) until Ctrl-C."""
import os
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SRC, "tests", "e2e"))
os.environ.setdefault("KORVEX_SRC", SRC)

import kvsite  # noqa: E402

kvsite.free_port = lambda: 2121


def main():
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    demo = os.path.join(SRC, "demo")
    site = kvsite.Site(demo, cert_dir=os.path.join(demo, "site"))
    site.ipc_key = 0x4B0DE000
    for line in ("sitename_long korvex[:space:]demo", "ipv6 1", "ipv6_rfc_response 1"):
        site.conf(line)
    site.add_user("demo", "demo123", flags="1", masks=("*@127.0.0.1", "*@::1"), credits=1048576)
    site.write("site/README.txt", "Welcome to the korvex demo site.\n")
    # The demo user (uid 101, gid 100) owns its home so that it can upload.
    os.chown(site.path("site"), 101, 100)
    site.start()
    print("korvex demo site serving on 127.0.0.1:2121 (user demo, password demo123). Ctrl-C stops.")
    try:
        signal.pause()
    except KeyboardInterrupt:
        pass
    finally:
        site.stop()


if __name__ == "__main__":
    main()
