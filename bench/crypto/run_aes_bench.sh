#!/bin/sh
# AES-128-CBC over 184-byte payloads: this project's two AES paths next to `openssl speed` on the
# same machine in the same run. Usage: bench/crypto/run_aes_bench.sh [seconds per measurement]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-0.4}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

crypto="$root/Source/library/crypto"
flags="-std=c++20 -O3 -DNDEBUG -I$crypto -I$root/Source/runtime/core"
for src in "$crypto"/*.cpp; do
    extra=""
    case "$src" in *AesNi*) extra="-maes -msse4.1" ;; esac
    c++ $flags $extra -c "$src" -o "$out/$(basename "$src" .cpp).o"
done
c++ $flags "$here/AesCbcBench.cpp" "$out"/*.o -o "$out/aes_cbc_bench"

# openssl speed counts 1000s of bytes per second; shown here as MB/s (10^6 bytes).
openssl_rate() {
    openssl speed -evp aes-128-cbc -bytes 184 -seconds "$2" $1 2>/dev/null |
        awk '/^AES-128-CBC/ { sub(/k$/, "", $2); printf "%.1f", $2 / 1000 }'
}
ossl_seconds=$(awk -v s="$seconds" 'BEGIN { n = int(s * 5 + 0.5); print (n < 1 ? 1 : n) }')

"$out/aes_cbc_bench" "$seconds" | tee "$out/qel.txt"
enc=$(openssl_rate "" "$ossl_seconds")
dec=$(openssl_rate "-decrypt" "$ossl_seconds")
printf '%-28s encrypt %9s MB/s   decrypt %9s MB/s\n' "openssl, AES instructions" "$enc" "$dec"
nenc=$(OPENSSL_ia32cap="~0x200000200000000" openssl_rate "" "$ossl_seconds")
ndec=$(OPENSSL_ia32cap="~0x200000200000000" openssl_rate "-decrypt" "$ossl_seconds")
printf '%-28s encrypt %9s MB/s   decrypt %9s MB/s\n' "openssl, no AES instructions" "$nenc" "$ndec"

awk -v e="$enc" -v d="$dec" -v ne="$nenc" -v nd="$ndec" '
    /^qel, AES instructions/ && $4 == "encrypt" { he = $5; hd = $8 }
    /^qel, portable/ { pe = $4; pd = $7 }
    END {
        if (he != "") printf "ratio qel/openssl, AES instructions: encrypt %.2f, decrypt %.2f\n", he / e, hd / d
        printf "ratio qel portable/openssl without AES instructions: encrypt %.2f, decrypt %.2f\n", pe / ne, pd / nd
    }' "$out/qel.txt"
