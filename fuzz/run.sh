#!/bin/sh
# Builds the libFuzzer targets (clang, ASan, UBSan) in build-fuzz/ and runs
# each for a while on a scratch copy of its seed corpus.
#   sh fuzz/run.sh            # CI: a few seconds per target
#   sh fuzz/run.sh 3600 -jobs=2 -workers=2   # a long run by hand
# Any crash, leak, sanitizer report or input slower than 1 s (the glob: 4 s)
# fails the run; the input that did it is left in build-fuzz/ (crash-*,
# timeout-*). The targets' scratch files go to a directory of this run
# (in memory under /dev/shm where there is one: some targets write a file per
# input), removed when the run ends, however it ends.
set -e
cd "$(dirname "$0")/.."
scratch_top=/dev/shm
[ -d "$scratch_top" ] && [ -w "$scratch_top" ] || scratch_top=$PWD/build-fuzz
mkdir -p build-fuzz
scratch=$(mktemp -d "$scratch_top/kvfuzz-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM
export TMPDIR="$scratch"
seconds=${1:-5}
[ $# -gt 0 ] && shift
CXX=${FUZZ_CXX:-clang++} cmake -S . -B build-fuzz -DKORVEX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" >/dev/null
for seeds in fuzz/corpus/*/; do
    name=$(basename "$seeds")
    work=build-fuzz/corpus-$name
    mkdir -p "$work"
    echo "fuzz: $name (${seconds}s)"
    # The glob's worst inputs spend its whole work budget: about 0.1 s, and
    # up to 0.8 s under the sanitizers; a loaded machine gets some room.
    limit=1 leaks=1
    [ "$name" = glob ] && limit=4
    # The configuration keeps every text it read for the life of the process
    # (older entries may still be pointed at): each input would start a full
    # leak search that finds nothing, at a hundred inputs a second.
    [ "$name" = config ] && leaks=0
    (cd build-fuzz && ./"${name}_fuzz" -max_total_time="$seconds" -timeout="$limit" -detect_leaks="$leaks" \
        -rss_limit_mb=2048 \
        -print_final_stats=1 "$@" "../$work" "../$seeds" 2>"fuzz-$name.log") || {
        tail -40 "build-fuzz/fuzz-$name.log"
        exit 1
    }
    grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "build-fuzz/fuzz-$name.log" | tail -1
done
