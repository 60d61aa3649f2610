#!/usr/bin/env bash
# Protects a bundled sample transport stream with a demo content id and key, then decrypts it back.
# Output goes to $OUT_DIR (default /tmp/qel-demo). The demo key is public: never use it for content.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
OUT_DIR=${OUT_DIR:-/tmp/qel-demo}
input=${1:-Tests/data/a_h264_aac.ts}

if [ ! -x "$BUILD_DIR/bin/QelEncrypt" ] || [ ! -x "$BUILD_DIR/bin/QelDecrypt" ]; then
    cmake -S . -B "$BUILD_DIR" >/dev/null
    cmake --build "$BUILD_DIR" -j"$(nproc)" --target QelEncrypt QelDecrypt
fi

content_id='cid:marlin#Pdemo.programme@0000002a'
demo_key=00112233445566778899aabbccddeeff
mkdir -p "$OUT_DIR"

"$BUILD_DIR/bin/QelEncrypt" --key "$content_id::$demo_key" --protection bbts-2.0 --crypto-period 2 \
    "$input" "$OUT_DIR/protected.ts"
"$BUILD_DIR/bin/QelDecrypt" --key "$content_id::$demo_key" "$OUT_DIR/protected.ts" "$OUT_DIR/clear.ts"

ls -l "$input" "$OUT_DIR/protected.ts" "$OUT_DIR/clear.ts"
if [ -x "$BUILD_DIR/bin/QelInfo" ]; then
    "$BUILD_DIR/bin/QelInfo" "$OUT_DIR/protected.ts" || true
fi
