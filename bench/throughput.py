#!/usr/bin/env python3
"""Throughput of QelEncrypt and QelDecrypt against openssl on the same large input.

Makes an input of about 200 MB by concatenating a bundled stream, then times, alternating in one
run: a plain copy (cat), QelEncrypt vs `openssl enc -aes-128-cbc`, QelDecrypt vs `openssl enc -d`
on ciphertext of the same size. With --portable it also times our portable AES path against
openssl with its AES instructions masked off. Prints medians, ratios and peak resident memory.
Uses only public tools (python3, openssl, GNU time); not part of CI's pass/fail.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEY_HEX = "000102030405060708090a0b0c0d0e0f"
IV_HEX = "00000000000000000000000000000000"
CID = "cid:marlin#Pbench@00000001"


def run(cmd, env=None, stdout=subprocess.DEVNULL):
    """Runs cmd under /usr/bin/time and returns (seconds, peak RSS in KiB)."""
    with tempfile.NamedTemporaryFile(mode="r", suffix=".rss") as rss:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name] + cmd, stdout=stdout,
                              stderr=subprocess.PIPE, env=env)
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            sys.exit(f"{' '.join(cmd)} failed with status {proc.returncode}: "
                     f"{proc.stderr.decode(errors='replace')}")
        peak = int(rss.read().strip().splitlines()[-1])
    return elapsed, peak


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build directory")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--megabytes", type=int, default=200)
    ap.add_argument("--source", default=os.path.join(ROOT, "Tests", "data", "a_h264_aac.ts"))
    ap.add_argument("--portable", action="store_true", help="also time the portable AES path")
    args = ap.parse_args()

    bindir = os.path.join(args.build, "bin")
    encrypt = os.path.join(bindir, "QelEncrypt")
    decrypt = os.path.join(bindir, "QelDecrypt")
    for tool in (encrypt, decrypt):
        if not os.access(tool, os.X_OK):
            sys.exit(f"{tool} is missing: build first (cmake -S . -B build && cmake --build build -j)")

    work = tempfile.mkdtemp(prefix="qel-bench-")
    clear = os.path.join(work, "clear.ts")
    chunk = open(args.source, "rb").read()
    with open(clear, "wb") as out:
        written = 0
        while written < args.megabytes * 1000 * 1000:
            out.write(chunk)
            written += len(chunk)
    protected = os.path.join(work, "protected.ts")
    ossl_ct = os.path.join(work, "openssl.bin")
    out_ts = os.path.join(work, "out.ts")
    out_bin = os.path.join(work, "out.bin")
    key_arg = f"{CID}::{KEY_HEX}"
    run([encrypt, "--key", key_arg, "--protection", "bbts-2.0", "--zero-iv", clear, protected])
    run(["openssl", "enc", "-aes-128-cbc", "-K", KEY_HEX, "-iv", IV_HEX, "-in", clear, "-out", ossl_ct])

    cases = {
        "copy (cat)": lambda: run(["cat", clear], stdout=open(out_bin, "wb")),
        "QelEncrypt": lambda: run([encrypt, "--key", key_arg, "--protection", "bbts-2.0", "--zero-iv",
                                   clear, out_ts]),
        "openssl enc": lambda: run(["openssl", "enc", "-aes-128-cbc", "-K", KEY_HEX, "-iv", IV_HEX,
                                    "-in", clear, "-out", out_bin]),
        "QelDecrypt": lambda: run([decrypt, "--key", key_arg, protected, out_ts]),
        "openssl enc -d": lambda: run(["openssl", "enc", "-d", "-aes-128-cbc", "-K", KEY_HEX, "-iv",
                                       IV_HEX, "-in", ossl_ct, "-out", out_bin]),
    }
    if args.portable:
        portable_env = dict(os.environ, QEL_AES_IMPLEMENTATION="portable")
        no_aesni_env = dict(os.environ, OPENSSL_ia32cap="~0x200000200000000")
        cases["QelEncrypt portable AES"] = lambda: run(
            [encrypt, "--key", key_arg, "--protection", "bbts-2.0", "--zero-iv", clear, out_ts],
            env=portable_env)
        cases["openssl enc no AES-NI"] = lambda: run(
            ["openssl", "enc", "-aes-128-cbc", "-K", KEY_HEX, "-iv", IV_HEX, "-in", clear, "-out", out_bin],
            env=no_aesni_env)

    times = {name: [] for name in cases}
    peaks = {name: 0 for name in cases}
    for _ in range(args.runs):
        for name, fn in cases.items():
            seconds, rss = fn()
            times[name].append(seconds)
            peaks[name] = max(peaks[name], rss)

    size_mb = os.path.getsize(clear) / 1e6
    print(f"input: {size_mb:.1f} MB, {args.runs} alternating runs")
    print(f"{'case':28} {'median s':>9} {'min s':>8} {'max s':>8} {'MB/s':>8} {'peak RSS':>10}")
    med = {}
    for name in cases:
        med[name] = statistics.median(times[name])
        print(f"{name:28} {med[name]:9.3f} {min(times[name]):8.3f} {max(times[name]):8.3f} "
              f"{size_mb / med[name]:8.0f} {peaks[name] / 1024:8.1f}MB")
    print(f"ratio QelEncrypt / openssl enc:    {med['QelEncrypt'] / med['openssl enc']:.2f}")
    print(f"ratio QelDecrypt / openssl enc -d: {med['QelDecrypt'] / med['openssl enc -d']:.2f}")
    if args.portable:
        print(f"ratio portable QelEncrypt / openssl enc without AES-NI: "
              f"{med['QelEncrypt portable AES'] / med['openssl enc no AES-NI']:.2f}")
    for f in (clear, protected, ossl_ct, out_ts, out_bin):
        if os.path.exists(f):
            os.remove(f)
    os.rmdir(work)


if __name__ == "__main__":
    main()
