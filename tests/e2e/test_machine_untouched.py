"""The tests leave the machine they run on as they found it: a site installed
at the default place keeps its error.log, the machine's inetd its pid file,
the system's temporary directory gets nothing, System V IPC gets nothing.

Parts of the test command run here in a root of their own: the machine's
directories (bound, so they run as they would), with a site planted at the
built-in /korvex, a /run whose writes stay in this namespace and hold a
planted inetd.pid, an empty /tmp, and an IPC namespace of their own. The
build tree's scratch directories are private to the run, so that a ctest
running beside it is not disturbed."""
import os
import subprocess

from kvsite import BUILD, SRC

NEW_ROOT = r"""set -e
new=$1; tmp=$2; src=$3; build=$4; shift 4
mount -t tmpfs -o size=16m,mode=755 tmpfs "$new"
for e in /*; do
    n=${e#/}
    case "$n" in korvex|run|tmp) continue ;; esac
    if [ -L "$e" ]; then cp -P "$e" "$new/$n"
    elif [ -d "$e" ]; then mkdir "$new/$n"; mount --rbind "$e" "$new/$n"
    fi
done
mkdir -p "$new/korvex/ftp-data/logs" "$new/tmp" "$new/run" "$new/.run/upper" "$new/.run/work"
printf 'planted\n' > "$new/korvex/ftp-data/logs/error.log"
chmod 1777 "$tmp"
mount --bind "$tmp" "$new/tmp"
mount -t overlay overlay -o lowerdir=/run,upperdir="$new/.run/upper",workdir="$new/.run/work" "$new/run"
printf '4242\n' > "$new/run/inetd.pid"
# A tree checked out under one of the directories replaced above (a clone in
# /tmp) is bound back at its own path; its mount point is all /tmp may hold.
keep=
for t in "$src" "$build"; do
    [ -d "$new$t" ] && continue
    mkdir -p "$new$t"
    mount --rbind "$t" "$new$t"
done
case "$src" in /tmp/*) keep=${src#/tmp/}; keep=${keep%%/*} ;; esac
for d in e2e-tmp Testing unit-ipc; do
    mkdir -p "$build/$d"
    mount -t tmpfs -o size=512m tmpfs "$new$build/$d"
done
exec chroot "$new" sh -c '
cd "$1"
"$2/unit_tests" --gtest_brief=1 >/tmp/.out 2>&1 && echo "unit_tests: ok" || { echo "unit_tests: failed"; grep FAILED /tmp/.out; }
rm -f /tmp/.out
ctest --test-dir "$2" -R "^(tools_check_layers|tools_templates|e2e_test_startup)\$" >/tmp/.out 2>&1 && echo "ctest: ok" || { echo "ctest: failed"; grep -v "^ *$" /tmp/.out | tail -25; }
rm -f /tmp/.out
echo "error.log: $(cat /korvex/ftp-data/logs/error.log)"
echo "inetd.pid: $(cat /run/inetd.pid 2>&1)"
echo "tmp: $(ls -A /tmp | grep -vxF "$3")"
echo "ipc: $(ipcs -m -s | grep -c "^0x")"
' sh "$src" "$build" "$keep"
"""


def test_the_suite_leaves_a_planted_site_inetd_pid_and_temp_dir_alone(tmp_path):
    new, tmp = tmp_path / "root", tmp_path / "tmp"
    new.mkdir()
    tmp.mkdir()  # on the build tree's file system, as /tmp may be
    r = subprocess.run(["unshare", "--mount", "--ipc", "--propagation", "private", "sh", "-c", NEW_ROOT, "sh",
                        str(new), str(tmp), SRC, BUILD], capture_output=True, text=True, timeout=900)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "unit_tests: ok",  # as one process too, as a developer runs it
        "ctest: ok",
        "error.log: planted",
        "inetd.pid: 4242",
        "tmp: ",
        "ipc: 0",
    ], r.stdout + r.stderr
    left = os.listdir(tmp)
    if SRC.startswith("/tmp/"):
        # the mount point the tree was bound on: empty directories alone
        top = SRC.split("/")[2]
        assert left in ([], [top]), left
        for d, dirs, files in os.walk(tmp / top, topdown=False):
            assert not files, (d, files)
            os.rmdir(d)
        left = os.listdir(tmp)
    assert os.listdir(new) == [] and left == []
