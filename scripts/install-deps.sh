#!/bin/sh
# Debian 12 packages needed to build, test and benchmark korvexd.
set -e
export DEBIAN_FRONTEND=noninteractive
pkgs="build-essential cmake g++ pkg-config libssl-dev libcrypt-dev libgtest-dev googletest \
      python3 python3-pytest socat openbsd-inetd lftp curl wget openssl procps psmisc vsftpd \
      clang libclang-rt-14-dev"
missing=""
for p in $pkgs; do dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"; done
if [ -n "$missing" ]; then
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends $missing
fi
# The packaged super-servers must not grab ports of their own on this machine.
for s in openbsd-inetd vsftpd; do
    (systemctl disable --now "$s" || service "$s" stop || true) >/dev/null 2>&1
done
exit 0
