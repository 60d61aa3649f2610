#!/usr/bin/env python3
"""Builds the small hand-made transport streams used by the stream-scan and report tests.

Every table is written here from the MPEG-2 and IEC 62455 layouts with Python's own HMAC-SHA1 and
the `cryptography` package's AES, independently of the project's code. Run from this directory:
    python3 make_scan_streams.py
"""
import hashlib
import hmac

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def crc32_mpeg(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def long_section(table_id, extension, body):
    length = 5 + len(body) + 4
    head = bytes([table_id, 0xB0 | (length >> 8), length & 0xFF, extension >> 8, extension & 0xFF, 0xC1, 0, 0])
    data = head + body
    return data + crc32_mpeg(data).to_bytes(4, 'big')


def short_section(table_id, private_indicator, body):
    return bytes([table_id, (private_indicator << 6) | 0x30 | (len(body) >> 8), len(body) & 0xFF]) + body


class Mux:
    def __init__(self):
        self.packets = []
        self.cc = {}

    def section(self, pid, section, pointer=0, pointer_fill=b''):
        payload = bytes([pointer]) + pointer_fill + section
        first = True
        while payload:
            chunk, payload = payload[:184], payload[184:]
            cc = self.cc.get(pid, 0)
            self.cc[pid] = (cc + 1) & 0xF
            head = bytes([0x47, (0x40 if first else 0) | (pid >> 8), pid & 0xFF, 0x10 | cc])
            self.packets.append(head + chunk + b'\xff' * (184 - len(chunk)))
            first = False

    def null(self, count=1):
        for _ in range(count):
            self.packets.append(bytes([0x47, 0x1F, 0xFF, 0x10]) + b'\xff' * 184)

    def write(self, name):
        with open(name, 'wb') as f:
            f.write(b''.join(self.packets))


def pat(pmt_pid, program_number=1):
    return long_section(0x00, 1, program_number.to_bytes(2, 'big') + (0xE000 | pmt_pid).to_bytes(2, 'big'))


def descriptor(tag, payload):
    return bytes([tag, len(payload)]) + payload


def ca_descriptor(system_id, pid, private=b''):
    return descriptor(9, system_id.to_bytes(2, 'big') + (0xE000 | pid).to_bytes(2, 'big') + private)


def marlin_private(middle, kdf=None):
    data = descriptor(1, middle) if middle else b''
    if kdf is not None:
        data += bytes([3, 1, kdf])
    return data


def pmt(program_info, streams, pcr_pid=0x101, program_number=1):
    body = (0xE000 | pcr_pid).to_bytes(2, 'big') + (0xF000 | len(program_info)).to_bytes(2, 'big') + program_info
    for stream_type, pid, es_info in streams:
        body += bytes([stream_type]) + (0xE000 | pid).to_bytes(2, 'big') + (0xF000 | len(es_info)).to_bytes(2, 'big')
        body += es_info
    return long_section(0x02, program_number, body)


def cat(descriptors):
    return long_section(0x01, 0xFFFF, descriptors)


def rights_urls(issuer=b'', silent=b'', preview=b''):
    body = b''
    if issuer:
        body += descriptor(2, issuer)
    if silent:
        body += descriptor(3, b'\x00' + silent)
    if preview:
        body += descriptor(4, preview)
    return short_section(0x82, 1, body)


LABEL = b'XJK-PLOM-TRAV-QUD-47'
DRM_KEY = bytes(range(16))


def aes(key, block):
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(block) + enc.finalize()


def ksm(ext, service=False, csa=False):
    mac_key = hmac.new(DRM_KEY, LABEL, hashlib.sha1).digest()
    kek = DRM_KEY if csa else hashlib.sha1(DRM_KEY).digest()[:16]
    flags = 0x10E8 | (1 if service else 2)
    data = flags.to_bytes(2, 'big') + bytes([0x02 if csa else 0xF1, 0])
    if not csa:
        data += bytes([16]) + bytes(32)
    data += bytes([16]) + aes(kek, bytes(range(16, 32))) + aes(kek, bytes(range(32, 48))) + bytes([7])
    if not service:
        data += b'\x00'
    data += ext.to_bytes(4, 'big')
    return data + hmac.new(mac_key, data, hashlib.sha1).digest()[:12]


def ksm_section(data, table_id=0x80, private_indicator=1):
    return short_section(table_id, private_indicator, data)


STREAMS = [(0x1B, 0x101, b''), (0x0F, 0x102, descriptor(0x0A, b'eng\x00'))]
MARLIN_PMT = pmt(ca_descriptor(0x4AF4, 0x200, marlin_private(b'stream.one', kdf=1)), STREAMS)
MARLIN_CAT = cat(ca_descriptor(0x4AF4, 0x201))
URLS = rights_urls(b'http://ri.example/', b'http://silent.example/', b'http://preview.example/')
BBTS_KSM = ksm_section(ksm(0x3039))

# PAT, PMT, CAT, KSM, rights URLs, then filler: everything learnt after the fifth packet.
m = Mux()
m.section(0, pat(0x100)); m.section(0x100, MARLIN_PMT); m.section(1, MARLIN_CAT)
m.section(0x200, BBTS_KSM); m.section(0x201, URLS); m.null(3)
m.write('scan_bbts_urls.ts')

# The KSM long before the CAT: packet 3 completes the KSM, five null packets, then CAT and URLs.
m = Mux()
m.section(0, pat(0x100)); m.section(0x100, MARLIN_PMT); m.section(0x200, BBTS_KSM)
m.null(5); m.section(1, MARLIN_CAT); m.section(0x201, URLS); m.null(2)
m.write('scan_late_cat.ts')

# A CAT ahead of the PMT: the protection is not known yet, so the URLs are not looked for.
m = Mux()
m.section(0, pat(0x100)); m.section(1, MARLIN_CAT); m.section(0x100, MARLIN_PMT)
m.section(0x200, BBTS_KSM); m.section(0x201, URLS)
m.write('scan_cat_first.ts')

# DVB-CSA service key stream: CA descriptor with the middle part only, a service KSM.
m = Mux()
m.section(0, pat(0x100))
m.section(0x100, pmt(ca_descriptor(0x4AF4, 0x200, marlin_private(b'svc')), STREAMS))
m.section(0x200, ksm_section(ksm(0xFFFFFFFE, service=True, csa=True), private_indicator=0))
m.write('scan_dvb_csa.ts')

# A CA descriptor of another CA system only.
m = Mux()
m.section(0, pat(0x100)); m.section(0x100, pmt(ca_descriptor(0x0100, 0x200), STREAMS))
m.write('scan_other_ca.ts')

# A KSM section whose body stops 20 bytes into the message.
m = Mux()
m.section(0, pat(0x100)); m.section(0x100, MARLIN_PMT)
m.section(0x200, ksm_section(ksm(0x3039)[:20]))
m.write('scan_short_ksm.ts')

# A Dolby Vision entry whose first 0xB0 descriptor is too short for its fields (kept raw), followed
# by a proper one; and a second, enhancement-layer-only entry (stream_type 0x06, bl_present 0).
dv_primary = descriptor(0xB0, b'\x02\x01') + descriptor(0xB0, bytes([1, 0, 0x10 | 0, (4 << 3) | 5, 0x1F]))
dv_secondary = descriptor(0xB0, bytes([2, 1, (9 << 1), (6 << 3) | 6, 0xE1, 0x00, 0x00]))
m = Mux()
m.section(0, pat(0x100))
m.section(0x100, pmt(b'', [(0x24, 0x101, dv_primary), (0x06, 0x102, dv_secondary), (0x81, 0x103, b'')]))
m.write('scan_dolby_vision.ts')

# A PAT that puts the PMT on PID 0: the PAT handler removes PID 0's handler after adding the PMT's.
m = Mux()
m.section(0, pat(0x000)); m.section(0, pmt(b'', STREAMS))
m.write('scan_pmt_on_pid0.ts')

# The CAT names PID 1 for the rights URLs: the CAT handler registers it, then removes PID 1's
# handler, so the table there is never read.
m = Mux()
m.section(0, pat(0x100)); m.section(0x100, MARLIN_PMT); m.section(1, cat(ca_descriptor(0x4AF4, 0x001)))
m.section(0x200, BBTS_KSM); m.section(1, URLS)
m.write('scan_urls_on_pid1.ts')

# Texts holding a NUL: the middle part of the content id and two rights URLs.
m = Mux()
m.section(0, pat(0x100))
m.section(0x100, pmt(ca_descriptor(0x4AF4, 0x200, marlin_private(b'mid\x00dle', kdf=1)), STREAMS))
m.section(1, MARLIN_CAT); m.section(0x200, BBTS_KSM)
m.section(0x201, rights_urls(b'\x00hidden', b'', b'http://p\x00q'))
m.write('scan_nul_texts.ts')
