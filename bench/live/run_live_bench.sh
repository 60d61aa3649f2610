#!/bin/sh
# Datagrams lost by QelUdpProcessor, encrypting and decrypting, and by a bare relay at rising
# rates, on the loopback interface.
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
encrypter="$build/bin/QelEncrypt"
[ -x "$encrypter" ] || { echo "build QelEncrypt first: cmake --build $build --target QelEncrypt" >&2; exit 1; }
c++ -std=c++20 -O2 -Wall -Wextra -pthread "$here/LiveUdpBench.cpp" -o "$out/LiveUdpBench"
# The decrypting runs take the same stream protected with the key they are given.
"$encrypter" --key "cid:marlin#Pbench@00000001::00112233445566778899aabbccddeeff" --protection bbts-2.0 \
    "$root/Tests/data/a_h264_aac.ts" "$out/protected.ts" >/dev/null
"$out/LiveUdpBench" run "$processor" "$root/Tests/data/a_h264_aac.ts" "$out/protected.ts" "$@"
