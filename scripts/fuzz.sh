#!/usr/bin/env bash
# Fuzzes every target of a build configured with -DQEL_FUZZ=ON (clang) for a while, several
# targets at once, and fails when any of them finds a crash, a leak, undefined behaviour or a hang.
#   scripts/fuzz.sh [seconds per target, default 20] [build directory, default build-san]
# FUZZ_JOBS sets how many targets run at once (default: one per core); FUZZ_TARGETS limits the run
# to some targets (names as in build-san/fuzz/). Each target starts from its seeds
# (Tests/fuzz/corpus/<Target>) and its past findings (Tests/fuzz/regressions/<Target>); what it
# finds is left in <build>/fuzz-findings with its log.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=${2:-build-san}
jobs=${FUZZ_JOBS:-$(nproc)}
if [ ! -d "$build/fuzz" ]; then
    echo "error: no fuzz targets in $build/fuzz (configure it with CXX=clang++ and -DQEL_FUZZ=ON)" >&2
    exit 2
fi
targets=${FUZZ_TARGETS:-$(cd "$build/fuzz" && ls)}
findings=$build/fuzz-findings
rm -rf "$findings"
mkdir -p "$findings"
work=$(mktemp -d /tmp/qel-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The decrypting-side target stops here only where the decrypting stream and the buffer decrypter
# fed in pieces disagree (DECRYPT_DAMAGE_CHECKS names the checks that stop a run): the damage that
# no signal can show (counters that follow on by chance, a few stretches between breaks) is
# measured with its report mode, and its seeds and past findings are replayed with every check.
export DECRYPT_DAMAGE_CHECKS=${DECRYPT_DAMAGE_CHECKS:-differ}

# One target: new inputs go to a scratch directory; the tree's directories are only read.
fuzz_one() {
    local target=$1
    local inputs=()
    for kind in corpus regressions; do
        [ -d "Tests/fuzz/$kind/$target" ] && inputs+=("Tests/fuzz/$kind/$target")
    done
    mkdir -p "$work/$target"
    # -close_fd_mask=2 keeps the programs' own messages out of the log; libFuzzer and the
    # sanitizers still report there.
    "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
        -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
        "$work/$target" ${inputs[@]+"${inputs[@]}"} >"$findings/$target.log" 2>&1
}

declare -A pid_of
for target in $targets; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    fuzz_one "$target" &
    pid_of[$target]=$!
done

status=0
passed=0
failed=0
for target in $targets; do
    if wait "${pid_of[$target]}"; then
        passed=$((passed + 1))
        execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$findings/$target.log" | grep -o '[0-9]*$')
        echo "fuzz $target: no finding (${execs:-?} runs in ${seconds} s)"
    else
        status=1
        failed=$((failed + 1))
        echo "fuzz $target: FINDING, log in $findings/$target.log:"
        grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$findings/$target.log" | head -20
        echo "  once fixed, copy the input into Tests/fuzz/regressions/$target/ so that the replay keeps it"
    fi
done
echo "fuzz: $passed passed, $failed failed"
exit $status
