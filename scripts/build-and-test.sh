#!/usr/bin/env bash
# Builds every library, program and test in build/ (or $BUILD_DIR) and runs all tests with CTest.
# What is missing is installed with apt-get first (as root, or through sudo when it exists):
# the build tools are required and the script stops with a message when one of them cannot be
# installed; the outside tools that some tests compare against are optional (those tests skip).
# $CXX picks the compiler (g++ by default). Extra arguments go to CMake's configure step, e.g.
# -DQEL_SANITIZE=ON.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
compiler=${CXX:-g++}

# apt-get runs as root directly, through sudo when that exists, and not at all otherwise.
as_root=()
can_install=true
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then as_root=(sudo); else can_install=false; fi
fi
command -v apt-get >/dev/null 2>&1 || can_install=false
updated=false

# Installs packages; false when it cannot or apt-get fails (nothing here stops the script).
install() {
    $can_install || return 1
    if ! $updated; then
        updated=true
        ${as_root[@]+"${as_root[@]}"} apt-get update -q || true
    fi
    ${as_root[@]+"${as_root[@]}"} env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends "$@" || return 1
}

have_gtest() {
    [ -e /usr/include/gtest/gtest.h ] || [ -e /usr/local/include/gtest/gtest.h ] ||
        dpkg -s libgtest-dev >/dev/null 2>&1
}

# Required: the compiler, CMake, make and GoogleTest. Prints the packages still missing.
missing_required() {
    local missing=()
    if ! command -v "$compiler" >/dev/null 2>&1; then
        case "$compiler" in
            *clang*) missing+=(clang) ;;
            *) missing+=(g++) ;;
        esac
    fi
    command -v cmake >/dev/null 2>&1 || missing+=(cmake)
    command -v make >/dev/null 2>&1 || missing+=(make)
    have_gtest || missing+=(libgtest-dev)
    echo "${missing[*]}"
}

required=$(missing_required)
if [ -n "$required" ]; then
    echo "installing the build tools: $required"
    # shellcheck disable=SC2086
    install $required || true
    required=$(missing_required)
    if [ -n "$required" ]; then
        echo "error: missing build tools that could not be installed: $required" >&2
        if ! $can_install; then
            echo "(run as root or with sudo on Debian or Ubuntu, or install them by hand)" >&2
        fi
        exit 1
    fi
fi

# Optional: the independent oracles of the cross-checking tests. One package at a time, so that
# one that fails does not keep the others out.
python_has_cryptography() { python3 -c 'import cryptography' >/dev/null 2>&1; }
declare -A optional_check=(
    [python3]="command -v python3"
    [python3-cryptography]="python_has_cryptography"
    [ffmpeg]="command -v ffprobe"
    [tshark]="command -v tshark"
)
still_missing=()
for package in python3 python3-cryptography ffmpeg tshark; do
    ${optional_check[$package]} >/dev/null 2>&1 && continue
    if $can_install; then
        echo "installing the optional $package"
        install "$package" || true
    fi
    ${optional_check[$package]} >/dev/null 2>&1 || still_missing+=("$package")
done
if [ ${#still_missing[@]} -gt 0 ]; then
    echo "note: optional tools missing, the tests that use them skip: ${still_missing[*]}"
    if command -v python3 >/dev/null 2>&1 && ! python_has_cryptography; then
        # A python3 that is not the system's (pyenv, a virtual environment) sees no apt package.
        echo "note: $(command -v python3) cannot import cryptography; try: python3 -m pip install cryptography"
    fi
fi

jobs=$(nproc)
CXX=$compiler cmake -S . -B "$BUILD_DIR" "$@"
# Keep going past a failing target: CTest then runs what did build and lists the rest as not built.
build_status=0
keep_going=(-k)
grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja' "$BUILD_DIR/CMakeCache.txt" && keep_going=(-k 0)
cmake --build "$BUILD_DIR" -j"$jobs" -- "${keep_going[@]}" || build_status=$?
cd "$BUILD_DIR"
test_status=0
ctest --output-on-failure -j"$jobs" || test_status=$?
[ "$build_status" -eq 0 ] && [ "$test_status" -eq 0 ]
