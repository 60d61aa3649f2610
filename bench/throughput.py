#!/usr/bin/env python3
"""Throughput of QelEncrypt and QelDecrypt against openssl on the same large input.

Makes an input of about 200 MB by concatenating a bundled stream, then times, alternating in one
run: a plain copy (cat), QelEncrypt vs `openssl enc -aes-128-cbc`, QelDecrypt vs `openssl enc -d`
on ciphertext of the same size. With --portable it also builds the programs with the portable AES
path forced (in a build directory of their own) and times them against openssl with its AES
instructions masked off. Prints medians (wall and CPU time), the ratios to openssl and to the plain
copy, and peak resident memory.
Uses only public tools (python3, openssl, GNU time, cmake); not part of CI's pass/fail.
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
# OPENSSL_ia32cap mask that hides the AES (and carry-less multiply) instructions from openssl.
NO_AESNI = "~0x200000200000000"


def run(cmd, output, env=None, to_stdout=False):
    """Runs cmd under GNU time; returns (wall seconds, CPU seconds, peak RSS in KiB).

    The output file of the last run of the same case is removed and the dirty pages of earlier runs
    are written out first (untimed), so that no run pays for freeing or writing back another one's
    output. With to_stdout the command's standard output goes to the output file.
    """
    if os.path.exists(output):
        os.remove(output)
    os.sync()
    with tempfile.NamedTemporaryFile(mode="r", suffix=".time") as report, \
            open(output, "wb") if to_stdout else open(os.devnull, "wb") as stdout:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", report.name] + cmd, stdout=stdout,
                              stderr=subprocess.PIPE, env=env)
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            sys.exit(f"{' '.join(cmd)} failed with status {proc.returncode}: "
                     f"{proc.stderr.decode(errors='replace')}")
        peak, user, system = report.read().strip().splitlines()[-1].split()
    return elapsed, float(user) + float(system), int(peak)


def build_portable(portable_build):
    """Configures and builds the two programs with the portable AES path forced."""
    subprocess.run(["cmake", "-S", ROOT, "-B", portable_build, "-DCMAKE_BUILD_TYPE=Release",
                    "-DQEL_BUILD_TESTS=OFF", "-DCMAKE_CXX_FLAGS=-DQEL_AES_PORTABLE_ONLY"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", portable_build, "-j", str(os.cpu_count() or 2), "--target", "QelEncrypt",
                    "QelDecrypt"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(portable_build, "bin")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build directory")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--megabytes", type=int, default=200)
    ap.add_argument("--source", default=os.path.join(ROOT, "Tests", "data", "a_h264_aac.ts"))
    ap.add_argument("--portable", action="store_true", help="also time the portable AES path")
    ap.add_argument("--portable-build", help="build directory of the portable programs "
                    "(default: the build directory with -portable appended)")
    args = ap.parse_args()

    bindir = os.path.join(args.build, "bin")
    encrypt = os.path.join(bindir, "QelEncrypt")
    decrypt = os.path.join(bindir, "QelDecrypt")
    for tool in (encrypt, decrypt):
        if not os.access(tool, os.X_OK):
            sys.exit(f"{tool} is missing: build first (cmake -S . -B build && cmake --build build -j)")
    if args.portable:
        portable_bin = build_portable(args.portable_build or args.build.rstrip("/") + "-portable")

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
    key_arg = f"{CID}::{KEY_HEX}"
    outputs = []

    def output(name):
        """An output file of one case only: each run truncates its own case's last output."""
        path = os.path.join(work, name)
        outputs.append(path)
        return path
    run([encrypt, "--key", key_arg, "--protection", "bbts-2.0", "--zero-iv", clear, protected], protected)
    run(["openssl", "enc", "-aes-128-cbc", "-K", KEY_HEX, "-iv", IV_HEX, "-in", clear, "-out", ossl_ct], ossl_ct)

    def qel_encrypt(program, out, env=None):
        return lambda: run([program, "--key", key_arg, "--protection", "bbts-2.0", "--zero-iv", clear, out], out,
                           env=env)

    def qel_decrypt(program, out, env=None):
        return lambda: run([program, "--key", key_arg, protected, out], out, env=env)

    def openssl(decrypting, out, env=None):
        direction = ["-d"] if decrypting else []
        return lambda: run(["openssl", "enc"] + direction + ["-aes-128-cbc", "-K", KEY_HEX, "-iv", IV_HEX, "-in",
                                                            ossl_ct if decrypting else clear, "-out", out],
                           out, env=env)

    def copy(out):
        return lambda: run(["cat", clear], out, to_stdout=True)

    copy_case = "copy (cat)"
    cases = {
        copy_case: copy(output("cat.out")),
        "QelEncrypt": qel_encrypt(encrypt, output("encrypt.ts")),
        "openssl enc": openssl(False, output("openssl-enc.out")),
        "QelDecrypt": qel_decrypt(decrypt, output("decrypt.ts")),
        "openssl enc -d": openssl(True, output("openssl-dec.out")),
    }
    ratios = [("QelEncrypt", "openssl enc"), ("QelDecrypt", "openssl enc -d")]
    if args.portable:
        no_aesni_env = dict(os.environ, OPENSSL_ia32cap=NO_AESNI)
        cases["QelEncrypt portable AES"] = qel_encrypt(os.path.join(portable_bin, "QelEncrypt"),
                                                       output("portable-encrypt.ts"))
        cases["openssl enc no AES-NI"] = openssl(False, output("openssl-enc-no-aesni.out"), no_aesni_env)
        cases["QelDecrypt portable AES"] = qel_decrypt(os.path.join(portable_bin, "QelDecrypt"),
                                                       output("portable-decrypt.ts"))
        cases["openssl enc -d no AES-NI"] = openssl(True, output("openssl-dec-no-aesni.out"), no_aesni_env)
        ratios += [("QelEncrypt portable AES", "openssl enc no AES-NI"),
                   ("QelDecrypt portable AES", "openssl enc -d no AES-NI")]

    walls = {name: [] for name in cases}
    cpus = {name: [] for name in cases}
    peaks = {name: 0 for name in cases}
    for _ in range(args.runs):
        for name, fn in cases.items():
            seconds, cpu, rss = fn()
            walls[name].append(seconds)
            cpus[name].append(cpu)
            peaks[name] = max(peaks[name], rss)

    size_mb = os.path.getsize(clear) / 1e6
    print(f"input: {size_mb:.1f} MB, {args.runs} alternating runs")
    print(f"{'case':28} {'median s':>9} {'min s':>8} {'max s':>8} {'MB/s':>8} {'CPU s':>7} {'peak RSS':>10}")
    med = {}
    for name in cases:
        med[name] = statistics.median(walls[name])
        print(f"{name:28} {med[name]:9.3f} {min(walls[name]):8.3f} {max(walls[name]):8.3f} "
              f"{size_mb / med[name]:8.0f} {statistics.median(cpus[name]):7.3f} {peaks[name] / 1024:8.1f}MB")
    for ours, theirs in ratios:
        print(f"ratio {ours} / {theirs}: {med[ours] / med[theirs]:.2f} (CPU time "
              f"{statistics.median(cpus[ours]) / statistics.median(cpus[theirs]):.2f}); "
              f"/ {copy_case}: {med[ours] / med[copy_case]:.2f}")
    for f in [clear, protected, ossl_ct] + outputs:
        if os.path.exists(f):
            os.remove(f)
    os.rmdir(work)


if __name__ == "__main__":
    main()
