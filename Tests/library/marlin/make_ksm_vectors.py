#!/usr/bin/env python3
"""Writes KsmVectors.h: key stream messages built here with hashlib/hmac and the `cryptography`
package, independently of the library, from the fields documented beside each vector."""
import hashlib
import hmac

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

DRM_KEY = bytes(range(16))
MAC_LABEL = b"XJK-PLOM-TRAV-QUD-47"
KEK = hashlib.sha1(DRM_KEY).digest()[:16]
MAC_KEY = hmac.new(DRM_KEY, MAC_LABEL, hashlib.sha1).digest()
CURRENT_KEY = bytes(range(0x10, 0x20))
NEXT_KEY = bytes(range(0x20, 0x30))
CID_EXTENSION = bytes.fromhex("00000001")


def wrap(kek, key):
    enc = Cipher(algorithms.AES(kek), modes.CBC(bytes(16))).encryptor()
    return enc.update(key) + enc.finalize()


def mac(data):
    return hmac.new(MAC_KEY, data, hashlib.sha1).digest()[:12]


def ksm(flags, protection, cbc, ivs, keys, lifetime, access_criteria=b"", programme=None, service=None):
    out = flags.to_bytes(2, "big") + bytes([protection, 0])
    if cbc:
        out += bytes([16]) + ivs[0] + ivs[1]
    out += bytes([16]) + keys[0] + keys[1] + bytes([lifetime]) + access_criteria
    if programme is not None:
        permission_flag, permissions, pek, cid = programme
        out += bytes([1 if permission_flag else 0])
        if permission_flag:
            out += bytes([permissions])
        if service is not None:
            out += pek
        out += cid
        out += mac(out)
    if service is not None:
        out += service
        out += mac(out)
    return out


WRAPPED = (wrap(KEK, CURRENT_KEY), wrap(KEK, NEXT_KEY))
ZERO_IVS = (bytes(16), bytes(16))
CW = bytes.fromhex("1112131415161718") + bytes(8)
NEXT_CW = bytes.fromhex("2122232425262728") + bytes(8)
PEK = bytes(range(0x40, 0x50))
IVS = (bytes(range(0x60, 0x70)), bytes(range(0x70, 0x80)))

VECTORS = [
    ("kKsmProgramme", "content key index 15, even, programme, zero IVs, crypto period 120 s",
     ksm(0x10EA, 0xF1, True, ZERO_IVS, WRAPPED, 7, programme=(0, 0, None, CID_EXTENSION))),
    ("kKsmProgrammeOdd", "as kKsmProgramme with the odd bit set",
     ksm(0x10EA, 0xF9, True, ZERO_IVS, WRAPPED, 7, programme=(0, 0, None, CID_EXTENSION))),
    ("kKsmService", "content key index 15, even, service, zero IVs, crypto period 120 s",
     ksm(0x10E9, 0xF1, True, ZERO_IVS, WRAPPED, 7, service=CID_EXTENSION)),
    ("kKsmCsaService", "content key index 0 (CSA), even, service; control words wrapped under the DRM key",
     ksm(0x10E9, 0x02, False, None, (wrap(DRM_KEY, CW), wrap(DRM_KEY, NEXT_CW)), 7, service=CID_EXTENSION)),
    ("kKsmProgrammeAccessCriteria", "as kKsmProgramme with one criterion: tag 01, value AA BB",
     ksm(0x11EA, 0xF1, True, ZERO_IVS, WRAPPED, 7, access_criteria=bytes.fromhex("00010102AABB"),
         programme=(0, 0, None, CID_EXTENSION))),
    ("kKsmBothBlocks",
     "content key index 15, even, IVs 60..6f and 70..7f, crypto period 10 s, permissions 5A, "
     "encrypted PEK 40..4f, programme extension 00000001, service extension 00003039",
     ksm(0x10EB, 0xF1, True, IVS, WRAPPED, 4, programme=(1, 0x5A, PEK, CID_EXTENSION),
         service=bytes.fromhex("00003039"))),
]


def array(name, data):
    lines = []
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in data[i:i + 16]) + ",")
    return f"inline constexpr std::array<ZPR_UInt8, {len(data)}> {name} = {{\n" + "\n".join(lines) + "\n};\n"


def main():
    parts = [
        "#pragma once\n",
        "// Made by make_ksm_vectors.py (python hashlib/hmac and the `cryptography` package), not by the\n",
        "// library. DRM key 00..0f; key-encryption key = first 16 bytes of SHA-1 of the DRM key; MAC key =\n",
        "// HMAC-SHA1(DRM key, \"XJK-PLOM-TRAV-QUD-47\"); current key 10..1f and next key 20..2f wrapped with\n",
        "// AES-128-CBC under the key-encryption key and a zero IV; content id extension 00000001.\n\n",
        "#include <array>\n\n#include \"ZprResults.h\"\n\n",
        array("kDrmKey", DRM_KEY), "\n", array("kMacKey", MAC_KEY), "\n",
        array("kCurrentKey", CURRENT_KEY), "\n", array("kNextKey", NEXT_KEY), "\n",
        array("kWrappedCurrentKey", WRAPPED[0]), "\n", array("kWrappedNextKey", WRAPPED[1]), "\n",
        array("kCsaWrappedCw", wrap(DRM_KEY, CW)), "\n", array("kCsaWrappedNextCw", wrap(DRM_KEY, NEXT_CW)), "\n",
        array("kPek", PEK), "\n", array("kIv", IVS[0]), "\n", array("kNextIv", IVS[1]), "\n",
    ]
    for name, what, data in VECTORS:
        parts.append(f"// {what}.\n")
        parts.append(array(name, data))
        parts.append("\n")
    with open("KsmVectors.h", "w") as f:
        f.write("".join(parts).rstrip("\n") + "\n")


if __name__ == "__main__":
    main()
