#!/bin/sh
# Datagrams lost by QelUdpProcessor and by a bare relay at rising rates, on the loopback interface.
# Usage: bench/live/run_live_bench.sh <build dir> [seconds per run] [runs] [rates...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:?usage: run_live_bench.sh <build dir> [seconds per run] [runs] [rates...]}
shift
processor="$build/bin/QelUdpProcessor"
[ -x "$processor" ] || { echo "build QelUdpProcessor first: cmake --build $build --target QelUdpProcessor" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
c++ -std=c++20 -O2 -Wall -Wextra -pthread "$here/LiveUdpBench.cpp" -o "$out/LiveUdpBench"
"$out/LiveUdpBench" run "$processor" "$root/Tests/data/a_h264_aac.ts" "$@"
