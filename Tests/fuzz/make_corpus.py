#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into Tests/fuzz/corpus/<Target>/.

Seeds are the first packets of the sample streams in Tests/data and of what the programs make
of them (protected streams, adaptive streams, ECM files), each behind the setting bytes its
target reads first. Usage: make_corpus.py <directory of the built programs>
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")
CORPUS = os.path.join(HERE, "corpus")
PACKETS = 28  # per seed stream: PAT, PMT, tables, KSM and the first scrambled packets
CID = "cid:marlin#Pdemo.programme@0000002a"
KEY = "00112233445566778899aabbccddeeff"
FIXTURES = ["a_h264_aac.ts", "b_mpeg2_mp2.ts", "c_two_programs.ts", "d_hevc_dovi.ts"]
SCANS = sorted(f for f in os.listdir(DATA) if f.startswith("scan_") and f.endswith(".ts"))


def head(data, packets=PACKETS):
    return data[: 188 * packets]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def run(bin_dir, program, *args):
    subprocess.run([os.path.join(bin_dir, program), *args], check=True, stdout=subprocess.DEVNULL)


def decrypt_damage_seeds():
    """DecryptDamage: a piece-size seed, then damage as (kind, at, length - 1[, second word]) on the
    3.3 s clip the target protects (key changes near packets 533, 1064 and 1597)."""
    cut, replay, swap, lose, flip_header, flip_pcr, flip_ksm, flip_payload = range(8)
    seeds = {
        "clean": [],
        "cut_across_a_key_change": [(cut, 480, 119)],
        "stretch_of_101_replayed_after_itself": [(replay, 470, 100, 571)],
        "stretches_swapped_across_a_key_change": [(swap, 500, 59, 99)],
        "one_packet_lost": [(lose, 700, 0)],
        "header_bit_flipped": [(flip_header, 701, 8 * 2 + 5)],
        "pcr_bit_flipped": [(flip_pcr, 300, 8 * 4 + 1)],
        "ksm_bit_flipped": [(flip_ksm, 520, 8 * 40 + 3)],
        "payload_bit_flipped": [(flip_payload, 900, 8 * 60 + 7)],
        "cut_and_replay_near_the_end": [(cut, 1500, 119), (replay, 1000, 200, 1400)],
    }
    for name, ops in seeds.items():
        data = struct.pack(">HH", 0x1234, len(name))
        for op in ops:
            data += struct.pack(">BHH", op[0], op[1], op[2]) + b"".join(struct.pack(">H", w) for w in op[3:])
        write("DecryptDamage", name, data)


def main():
    bin_dir = sys.argv[1]
    shutil.rmtree(CORPUS, ignore_errors=True)
    scratch = tempfile.mkdtemp(prefix="qel-corpus-")
    try:
        clear = {f: head(read(os.path.join(DATA, f))) for f in FIXTURES}
        scans = {f: read(os.path.join(DATA, f)) for f in SCANS}

        # Protected streams under the key the fuzz targets know.
        protected = {}
        variants = {
            "plain": [],
            "urls": ["--rights-issuer", "http://ri.example/", "--preview-rights", "http://pv.example/"],
            "criteria": ["--access-criteria", "01:ff", "--crypto-period", "1", "--varying-iv"],
        }
        for (name, options), fixture in zip(variants.items(), FIXTURES):
            out = os.path.join(scratch, name + ".ts")
            run(bin_dir, "QelEncrypt", "--key", CID + "::" + KEY, "--protection", "bbts-2.0", *options,
                os.path.join(DATA, fixture), out)
            protected[name] = head(read(out), 40)
        points = os.path.join(scratch, "points.txt")
        with open(points, "w") as f:
            f.write("5\n12\n20\n")
        adaptive = os.path.join(scratch, "adaptive.ts")
        run(bin_dir, "QelAdaptiveAwareEncrypt", "--key", CID + "::" + KEY, "--traffic-seed", "0102030405",
            "--ksm-pid", "700", "--traffic-key-lifetime", "4", "--protection", "bbts-2.0", "--rotation-in", points,
            "--rotation-out", os.path.join(scratch, "out.txt"), os.path.join(DATA, "b_mpeg2_mp2.ts"), adaptive)
        protected["adaptive"] = head(read(adaptive), 40)

        ecms = {}
        ecm_variants = {
            "programme": [],
            "service_odd": ["--is-service", "--odd", "--crypto-period", "10"],
            "criteria_iv": ["--access-criteria", "01:ff", "--access-criteria", "0a:0102", "--iv", KEY],
            "csa": ["--protection", "dvb-csa", "--cw", "0102030405060708", "--next-cw", "1112131415161718",
                    "--is-service"],
        }
        for name, options in ecm_variants.items():
            out = os.path.join(scratch, name + ".ecm")
            words = ["--drm-key", KEY, "--cid-ext", "42"]
            if "--protection" not in options:
                words += ["--protection", "bbts-2.0", "--cw", "101112131415161718191a1b1c1d1e1f",
                          "--next-cw", "202122232425262728292a2b2c2d2e2f"]
            run(bin_dir, "QelGenerateECM", *words, *options, out)
            ecms[name] = read(out)

        for name, data in list(clear.items()) + list(scans.items()):
            write("PacketReader", name, struct.pack(">H", 1000) + data)
        for name, data in protected.items():
            write("DecryptingStream", name, struct.pack(">H", 4096) + data)
        write("DecryptingStream", "small_reads", struct.pack(">H", 100) + protected["urls"])
        for i, (name, data) in enumerate(clear.items()):
            # flags, crypto period, read size, access criteria block (none for the first)
            criteria = bytes([0, 1, 1, 1, 0xff]) if i else b""
            settings = bytes([(0x00, 0x29, 0x1b, 0x36)[i], 2]) + struct.pack(">H", 4096)
            write("EncryptingStream", name, settings + bytes([len(criteria)]) + criteria + data)
        for i, name in enumerate(["a_h264_aac.ts", "b_mpeg2_mp2.ts"]):
            settings = bytes([0x07 if i else 0x10, 4]) + struct.pack(">HH", 700, 4096) + bytes([4, 1, 2, 3, 4, 3])
            settings += struct.pack(">HHH", 5, 12, 20)
            write("AdaptiveEncryptingStream", name, settings + clear[name])
        for name, data in ecms.items():
            write("KsmParse", name, data)
            write("DumpEcm", name + "_key", b"\x01" + data)
        write("DumpEcm", "programme_nokey", b"\x00" + ecms["programme"])
        for name, data in list(scans.items()) + [(n + ".ts", d) for n, d in protected.items()]:
            write("InfoScan", name, b"\x01" + data)
        texts = [CID + "::" + KEY, "cid:marlin#Sservice@0000abcd::" + KEY.upper(), "::" + KEY, "0a:0102ff",
                 "cid:marlin#Pa@0000002", "cid:marlin#Xa@00000001::" + KEY[:30]]
        for i, text in enumerate(texts):
            write("ContentIdKey", "text%d" % i, text.encode())
        for name, text in {"simple": "100\n1000\n2500\n", "crlf": "500\r\n\r\n5000\n", "max": "4294967295\n",
                           "bad": "12x\n"}.items():
            write("RotationPoints", name, text.encode())
        log_texts = {
            "console": ".level=INFO\n.handlers=ConsoleHandler\nConsoleHandler.colors=true\n",
            "file": "qel.iec62455.level=WARNING;qel.iec62455.handlers=FileHandler\n"
                    "FileHandler.filename=/dev/null\nFileHandler.append=yes\n",
            "comments": "# comment\n  key = value  \r\nplain\n=novalue\nqel.forward=false\n",
        }
        for name, text in log_texts.items():
            write("LogConfig", name, text.encode())
        marker = bytes([0x9d, 0x41, 0xc7, 0x0a, 0x5e, 0xb3, 0x22, 0xf8, 0x61, 0x0c, 0xd4, 0x97, 0x3a, 0xe5, 0x18, 0x7b])
        set_key = marker + b"\x00" + bytes([0, 0, 0, 0x2b]) + bytes(range(16))
        set_key_ex = marker + b"\x01" + bytes([0, 0, 0, 0x2c]) + bytes(range(16)) + struct.pack(">I", 4) + b"\x00\x01\x01\x01"
        for i, name in enumerate(["a_h264_aac.ts", "d_hevc_dovi.ts"]):
            stream = clear[name]
            datagrams = [stream[at:at + 7 * 188] for at in range(0, len(stream), 7 * 188)]
            datagrams.insert(2, set_key if i == 0 else set_key_ex)
            write("UdpDatagram", name, bytes([0x13 * (i + 1)]) +
                  b"".join(struct.pack(">H", len(d)) + d for d in datagrams))
        write("UdpDatagram", "decrypt", b"\x01" + b"".join(
            struct.pack(">H", len(protected["plain"][at:at + 7 * 188])) + protected["plain"][at:at + 7 * 188]
            for at in range(0, len(protected["plain"]), 7 * 188)))
        decrypt_damage_seeds()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
