#!/bin/sh
# Debian 12 packages for one purpose: sh scripts/install-deps.sh demo|test|bench
#   demo   build korvexd and serve the demo site (compiler, CMake, OpenSSL and
#          libcrypt and SQLite headers, socat, openssl, python3) and the clients its
#          README uses (lftp, curl)
#   test   what demo needs, plus pytest, openbsd-inetd (and xinetd's program,
#          unpacked, not installed), wget, the process tools of the
#          end-to-end tests, libfaketime (a clock moved under a running
#          daemon), strace (a daemon slowed between two steps), systemd (socket activation of an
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
demo="build-essential cmake pkg-config libssl-dev libcrypt-dev libsqlite3-dev python3 socat openssl lftp curl"
case "${1:-test}" in
demo) pkgs="$demo" ;;
test) pkgs="$demo libgtest-dev googletest python3-pytest openbsd-inetd wget procps psmisc systemd \
      clang libclang-rt-14-dev libfaketime strace" ;;
bench) pkgs="vsftpd openbsd-inetd db-util" ;;
*) echo "usage: sh scripts/install-deps.sh demo|test|bench" >&2; exit 2 ;;
esac
# xinetd conflicts with openbsd-inetd as a package (installing one removes
# the other): the launcher tests run xinetd's program unpacked from its
# package into /opt/korvex-tests, never installed or started as a service.
xinetd_dir=/opt/korvex-tests/xinetd
if [ "${1:-test}" = test ] && [ ! -x "$xinetd_dir/usr/sbin/xinetd" ]; then
    pkgs="$pkgs libtirpc3 libwrap0"
    deb_dir=$(mktemp -d)
    if (cd "$deb_dir" && { apt-get download -qq xinetd || { apt-get update -qq && apt-get download -qq xinetd; }; }); then
        mkdir -p "$xinetd_dir" && dpkg-deb -x "$deb_dir"/xinetd_*.deb "$xinetd_dir" ||
            echo "xinetd could not be unpacked: its launcher test is skipped" >&2
    fi
    rm -rf "$deb_dir"
fi
missing=""
# Only an installed package counts: a removed one leaves its configuration
# behind, and dpkg -s still finds it.
for p in $pkgs; do
    dpkg-query -W -f '${Status}' "$p" 2>/dev/null | grep -q ' installed$' || missing="$missing $p"
done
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
