#!/bin/sh
# Debian 12 packages for one purpose: sh scripts/install-deps.sh demo|test|bench
#   demo   build korvexd and serve the demo site (compiler, CMake, OpenSSL and
#          libcrypt headers, socat, openssl, python3) and the clients its
#          README uses (lftp, curl)
#   test   what demo needs, plus pytest, openbsd-inetd, wget, the process
#          tools of the end-to-end tests, libfaketime (a clock moved under a
#          running daemon), systemd (socket activation of an
#          installed site), and clang with its sanitizer and
#          libFuzzer runtimes for fuzz/
#   bench  the servers the benchmarks compare against, and db-util for
#          vsftpd's virtual users (pure-ftpd is unpacked by the benchmark)
# Only missing packages are installed. Services are never stopped or
# disabled; a package that would start a daemon of its own on install (an
# inetd, an FTP server) is kept from starting by a policy-rc.d for the time
# of the install, so no port is taken behind the user's back.
set -e
export DEBIAN_FRONTEND=noninteractive
demo="build-essential cmake pkg-config libssl-dev libcrypt-dev python3 socat openssl lftp curl"
case "${1:-test}" in
demo) pkgs="$demo" ;;
test) pkgs="$demo libgtest-dev googletest python3-pytest openbsd-inetd wget procps psmisc systemd \
      clang libclang-rt-14-dev libfaketime" ;;
bench) pkgs="vsftpd openbsd-inetd db-util" ;;
*) echo "usage: sh scripts/install-deps.sh demo|test|bench" >&2; exit 2 ;;
esac
missing=""
for p in $pkgs; do dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"; done
[ -n "$missing" ] || exit 0

policy=/usr/sbin/policy-rc.d
saved="$policy.korvex-saved"
restore() {
    rm -f "$policy"
    if [ -e "$saved" ]; then mv "$saved" "$policy"; fi
}
# A saved copy left by an install that was killed is the site's own one.
if [ ! -e "$saved" ] && [ -e "$policy" ]; then mv "$policy" "$saved"; fi
trap restore EXIT
trap 'exit 130' INT TERM
# Exit status 101: the action is forbidden (invoke-rc.d(8)).
printf '#!/bin/sh\nexit 101\n' > "$policy"
chmod 755 "$policy"
echo "Installing:$missing"
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing
