#!/usr/bin/env bash
# Protects a bundled sample transport stream with a demo content id and key, then decrypts it back.
# Output goes to $OUT_DIR (default /tmp/qel-demo). The demo key is public: never use it for content.
# $BUILD_DIR (default build) is built when the programs are missing; a build directory configured
# with another compiler than $CXX needs a fresh $BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
OUT_DIR=${OUT_DIR:-/tmp/qel-demo}
input=${1:-Tests/data/a_h264_aac.ts}

programs=(QelEncrypt QelDecrypt QelInfo)
built=true
for program in "${programs[@]}"; do [ -x "$BUILD_DIR/bin/$program" ] || built=false; done
if ! $built; then
    # A fresh machine may lack the build tools (configuring also looks for GoogleTest). $CXX picks
    # the compiler, as it does for CMake.
    compiler=${CXX:-g++}
    missing=()
    command -v cmake >/dev/null 2>&1 || missing+=(cmake)
    if ! command -v "$compiler" >/dev/null 2>&1; then
        case "$compiler" in
            *clang*) missing+=(clang) ;;
            *) missing+=(g++) ;;
        esac
    fi
    command -v make >/dev/null 2>&1 || missing+=(make)
    [ -e /usr/include/gtest/gtest.h ] || [ -e /usr/local/include/gtest/gtest.h ] ||
        dpkg -s libgtest-dev >/dev/null 2>&1 || missing+=(libgtest-dev)
    if [ ${#missing[@]} -gt 0 ]; then
        # apt-get runs as root directly, through sudo when that exists, and not at all otherwise.
        as_root=()
        if [ "$(id -u)" -ne 0 ]; then
            if command -v sudo >/dev/null 2>&1; then
                as_root=(sudo)
            else
                echo "error: missing build tools, and neither root nor sudo to install them: ${missing[*]}" >&2
                exit 1
            fi
        fi
        if ! command -v apt-get >/dev/null 2>&1; then
            echo "error: missing build tools, and no apt-get to install them: ${missing[*]}" >&2
            exit 1
        fi
        echo "installing: ${missing[*]}"
        ${as_root[@]+"${as_root[@]}"} apt-get update
        ${as_root[@]+"${as_root[@]}"} env DEBIAN_FRONTEND=noninteractive \
            apt-get install -y --no-install-recommends "${missing[@]}"
    fi
    cmake -S . -B "$BUILD_DIR" >/dev/null
    cmake --build "$BUILD_DIR" -j"$(nproc)" --target "${programs[@]}"
fi

content_id='cid:marlin#Pdemo.programme@0000002a'
demo_key=00112233445566778899aabbccddeeff
mkdir -p "$OUT_DIR"

"$BUILD_DIR/bin/QelEncrypt" --key "$content_id::$demo_key" --protection bbts-2.0 --crypto-period 2 \
    "$input" "$OUT_DIR/protected.ts"
"$BUILD_DIR/bin/QelDecrypt" --key "$content_id::$demo_key" "$OUT_DIR/protected.ts" "$OUT_DIR/clear.ts"

ls -l "$input" "$OUT_DIR/protected.ts" "$OUT_DIR/clear.ts"

# The decrypted stream holds every source packet again; only the PAT and the PMT are written anew
# (with their own continuity counters and without the CA descriptor).
if command -v python3 >/dev/null; then
    python3 - "$input" "$OUT_DIR/clear.ts" <<'PY'
import sys

def packets(path):
    data = open(path, "rb").read()
    return [data[i:i + 188] for i in range(0, len(data) - 187, 188)]

def pid(p):
    return ((p[1] & 0x1F) << 8) | p[2]

source, clear = packets(sys.argv[1]), packets(sys.argv[2])
pat = next(p for p in source if pid(p) == 0 and p[1] & 0x40)
start = 5 + pat[4]
pmt_pid = next(((pat[i + 2] & 0x1F) << 8) | pat[i + 3] for i in range(start + 8, start + 3 + (((pat[start + 1] & 0x0F) << 8) | pat[start + 2]) - 4, 4)
               if (pat[i] << 8) | pat[i + 1])
keep = lambda ps: [p for p in ps if pid(p) not in (0, pmt_pid)]
if keep(source) == keep(clear):
    print(f"clear.ts matches the source: {len(keep(source))} packets identical, PAT and PMT re-emitted")
else:
    sys.exit("clear.ts does not match the source")
PY
elif command -v ffmpeg >/dev/null; then
    hash() { ffmpeg -v error -i "$1" -map 0 -c copy -f streamhash -; }
    [ "$(hash "$input")" = "$(hash "$OUT_DIR/clear.ts")" ] && echo "clear.ts matches the source (same stream hashes)"
fi
"$BUILD_DIR/bin/QelInfo" "$OUT_DIR/protected.ts"
