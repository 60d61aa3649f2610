#!/usr/bin/env bash
# Builds every library, program and test in build/ (or $BUILD_DIR) and runs all tests with CTest.
# Missing build tools are installed with apt-get first (run as root on Debian or Ubuntu).
# Extra arguments go to CMake's configure step, e.g. -DQEL_SANITIZE=ON.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}

missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v make >/dev/null 2>&1 || missing+=(make)
dpkg -s libgtest-dev >/dev/null 2>&1 || missing+=(libgtest-dev)
# Independent oracles for the cross-checking tests (those tests skip when a tool is absent).
command -v python3 >/dev/null 2>&1 || missing+=(python3)
python3 -c 'import cryptography' >/dev/null 2>&1 || missing+=(python3-cryptography)
command -v openssl >/dev/null 2>&1 || missing+=(openssl)
command -v ffprobe >/dev/null 2>&1 || missing+=(ffmpeg)
command -v tshark >/dev/null 2>&1 || missing+=(tshark)

if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
cmake -S . -B "$BUILD_DIR" "$@"
# Keep going past a failing target: CTest then runs what did build and lists the rest as not built.
build_status=0
keep_going=(-k)
grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja' "$BUILD_DIR/CMakeCache.txt" && keep_going=(-k 0)
cmake --build "$BUILD_DIR" -j"$jobs" -- "${keep_going[@]}" || build_status=$?
cd "$BUILD_DIR"
test_status=0
ctest --output-on-failure -j"$jobs" || test_status=$?
[ "$build_status" -eq 0 ] && [ "$test_status" -eq 0 ]
