#pragma once
// Builds small transport streams byte by byte for the protection tests (PAT, PMT, PES-like packets
// with chosen PCRs and flags), reads protected output back into packets and sections, and runs a
// stream through the library's input streams. Written independently of the library's own packet
// and section code so that it can check it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ZprMemoryStream.h"
#include "ZprObject.h"

namespace tsb {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kPacketSize = 188;

inline std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<std::uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// A long-form section (syntax indicator 1) with its CRC.
inline Bytes LongSection(std::uint8_t table_id, std::uint16_t extension, const Bytes& body, std::uint8_t version = 0) {
    const std::size_t section_length = 5 + body.size() + 4;
    Bytes s(8 + body.size() + 4);
    const std::uint8_t head[8] = {table_id, static_cast<std::uint8_t>(0xB0 | (section_length >> 8)),
                                  static_cast<std::uint8_t>(section_length), static_cast<std::uint8_t>(extension >> 8),
                                  static_cast<std::uint8_t>(extension), static_cast<std::uint8_t>(0xC1 | (version << 1)),
                                  0, 0};
    std::copy(head, head + 8, s.begin());
    std::copy(body.begin(), body.end(), s.begin() + 8);
    const std::uint32_t crc = Crc32(s.data(), 8 + body.size());
    for (int i = 0; i < 4; ++i) s[8 + body.size() + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    return s;
}

inline Bytes PatSection(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& programmes) {
    Bytes body;
    for (auto [number, pid] : programmes) {
        body.insert(body.end(), {static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number),
                                 static_cast<std::uint8_t>(0xE0 | (pid >> 8)), static_cast<std::uint8_t>(pid)});
    }
    return LongSection(0x00, 1, body);
}

struct EsEntry {
    std::uint8_t stream_type;
    std::uint16_t pid;
};

inline Bytes PmtSection(std::uint16_t program_number, std::uint16_t pcr_pid, const std::vector<EsEntry>& streams,
                        const Bytes& program_info = {}, std::uint8_t version = 0) {
    Bytes body = {static_cast<std::uint8_t>(0xE0 | (pcr_pid >> 8)), static_cast<std::uint8_t>(pcr_pid),
                  static_cast<std::uint8_t>(0xF0 | (program_info.size() >> 8)),
                  static_cast<std::uint8_t>(program_info.size())};
    body.insert(body.end(), program_info.begin(), program_info.end());
    for (const EsEntry& e : streams) {
        body.insert(body.end(), {e.stream_type, static_cast<std::uint8_t>(0xE0 | (e.pid >> 8)),
                                 static_cast<std::uint8_t>(e.pid), 0xF0, 0x00});
    }
    return LongSection(0x02, program_number, body, version);
}

inline void Header(std::uint8_t* p, std::uint16_t pid, bool pusi, std::uint8_t afc, std::uint8_t cc,
                   std::uint8_t tsc = 0) {
    p[0] = 0x47;
    p[1] = static_cast<std::uint8_t>((pusi ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<std::uint8_t>(pid);
    p[3] = static_cast<std::uint8_t>((tsc << 6) | (afc << 4) | (cc & 0x0F));
}

// Cuts a section into packets: pointer_field 0, stuffing 0xFF.
inline std::vector<Bytes> Packetize(std::uint16_t pid, const Bytes& section, std::uint8_t* cc) {
    std::vector<Bytes> packets;
    Bytes data = {0};
    data.insert(data.end(), section.begin(), section.end());
    for (std::size_t offset = 0; offset < data.size(); offset += 184) {
        Bytes p(kPacketSize, 0xFF);
        Header(p.data(), pid, offset == 0, 1, (*cc)++);
        const std::size_t n = std::min<std::size_t>(184, data.size() - offset);
        std::memcpy(p.data() + 4, data.data() + offset, n);
        packets.push_back(p);
    }
    return packets;
}

struct EsOptions {
    bool pusi = false;
    std::optional<std::uint64_t> pcr_base;  // 90 kHz units
    bool discontinuity = false;
    bool adaptation_only = false;
    std::size_t payload_size = 184;  // shortened by an adaptation field when one is needed
    std::uint8_t seed = 0;           // payload bytes are seed, seed+1, ...
};

// An elementary-stream-like packet. The adaptation field, when present, is stuffed so that the
// payload has exactly payload_size bytes.
inline Bytes EsPacket(std::uint16_t pid, std::uint8_t cc, const EsOptions& o = {}) {
    Bytes p(kPacketSize, 0xFF);
    const bool needs_af = o.pcr_base.has_value() || o.discontinuity || o.adaptation_only || o.payload_size < 184;
    if (!needs_af) {
        Header(p.data(), pid, o.pusi, 1, cc);
        for (std::size_t i = 0; i < 184; ++i) p[4 + i] = static_cast<std::uint8_t>(o.seed + i);
        return p;
    }
    const std::size_t min_af_length = 1 + (o.pcr_base ? 6 : 0);
    const std::size_t payload = o.adaptation_only ? 0 : std::min<std::size_t>(o.payload_size, 183 - min_af_length);
    const std::size_t af_length = 183 - payload;  // bytes after the length byte
    Header(p.data(), pid, o.pusi, o.adaptation_only ? 2 : 3, cc);
    p[4] = static_cast<std::uint8_t>(af_length);
    std::size_t at = 5;
    {
        std::uint8_t flags = 0;
        if (o.discontinuity) flags |= 0x80;
        if (o.pcr_base) flags |= 0x10;
        p[at++] = flags;
        if (o.pcr_base) {
            const std::uint64_t base = *o.pcr_base;
            p[at++] = static_cast<std::uint8_t>(base >> 25);
            p[at++] = static_cast<std::uint8_t>(base >> 17);
            p[at++] = static_cast<std::uint8_t>(base >> 9);
            p[at++] = static_cast<std::uint8_t>(base >> 1);
            p[at++] = static_cast<std::uint8_t>(((base & 1) << 7) | 0x7E);
            p[at++] = 0x00;
        }
    }
    for (std::size_t i = 0; i < payload; ++i) p[5 + af_length + i] = static_cast<std::uint8_t>(o.seed + i);
    return p;
}

// Appends packets with a continuity counter per PID; `Self` adds its own shorthands.
template <class Self>
class PacketWriter {
public:
    Self& Section(std::uint16_t pid, const Bytes& section) {
        for (const Bytes& p : Packetize(pid, section, &cc_[pid])) Add(p);
        return self();
    }
    // Payload bytes differ from packet to packet.
    Self& Es(std::uint16_t pid, EsOptions o = {}) {
        o.seed = static_cast<std::uint8_t>(bytes_.size() / kPacketSize * 7);
        return Add(EsPacket(pid, cc_[pid]++, o));
    }
    Self& Add(const Bytes& packet) {
        bytes_.insert(bytes_.end(), packet.begin(), packet.end());
        return self();
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Self& self() { return static_cast<Self&>(*this); }
    Bytes bytes_;
    std::map<std::uint16_t, std::uint8_t> cc_;
};

// A CAT section of `size` bytes in all (at least 14) whose descriptors are private ones of another
// CA system.
inline Bytes CatSection(std::size_t size, std::uint8_t version = 0) {
    Bytes descriptors;
    for (std::size_t left = size - 12; left > 0;) {
        const std::size_t length = std::min<std::size_t>(left - 2, 255);
        descriptors.push_back(0x80);
        descriptors.push_back(static_cast<std::uint8_t>(length));
        descriptors.insert(descriptors.end(), length, 0xAB);
        left -= length + 2;
    }
    return LongSection(0x01, 0xFFFF, descriptors, version);
}

// A packet as read back from output bytes.
struct Packet {
    Bytes bytes;
    std::uint16_t pid() const { return static_cast<std::uint16_t>(((bytes[1] & 0x1F) << 8) | bytes[2]); }
    bool pusi() const { return (bytes[1] & 0x40) != 0; }
    std::uint8_t tsc() const { return bytes[3] >> 6; }
    std::uint8_t afc() const { return (bytes[3] >> 4) & 3; }
    std::uint8_t cc() const { return bytes[3] & 0x0F; }
    std::size_t payload_offset() const {
        if ((afc() & 1) == 0) return kPacketSize;
        return (afc() & 2) ? 5 + bytes[4] : 4;
    }
    Bytes payload() const { return Bytes(bytes.begin() + static_cast<long>(payload_offset()), bytes.end()); }
};

inline std::vector<Packet> Split(const Bytes& bytes) {
    std::vector<Packet> packets;
    for (std::size_t at = 0; at + kPacketSize <= bytes.size(); at += kPacketSize) {
        packets.push_back({Bytes(bytes.begin() + static_cast<long>(at),
                                 bytes.begin() + static_cast<long>(at + kPacketSize))});
    }
    return packets;
}

inline Bytes Join(const std::vector<Bytes>& packets) {
    Bytes out;
    for (const Bytes& p : packets) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The section that starts in packets[index] (pointer_field honoured), gathered over the
// following packets of the same PID.
inline Bytes SectionAt(const std::vector<Packet>& packets, std::size_t index) {
    const Packet& first = packets[index];
    Bytes payload = first.payload();
    Bytes data(payload.begin() + 1 + payload[0], payload.end());
    const std::size_t total = 3 + (((data[1] & 0x0F) << 8) | data[2]);
    for (std::size_t i = index + 1; data.size() < total && i < packets.size(); ++i) {
        if (packets[i].pid() != first.pid()) continue;
        Bytes more = packets[i].payload();
        data.insert(data.end(), more.begin(), more.end());
    }
    data.resize(total);
    return data;
}

// The sections of table `table_id` that start on `pid`.
inline std::vector<Bytes> Sections(const Bytes& bytes, std::uint16_t pid, std::uint8_t table_id) {
    const auto packets = Split(bytes);
    std::vector<Bytes> sections;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].pid() != pid || !packets[i].pusi()) continue;
        Bytes section = SectionAt(packets, i);
        if (section[0] == table_id) sections.push_back(section);
    }
    return sections;
}

// A memory stream over bytes the caller keeps alive; released on scope exit.
class Source {
public:
    explicit Source(const Bytes& bytes) {
        ZPR_MemoryStream* ms = nullptr;
        EXPECT_EQ(ZPR_MemoryStream_CreateFromBuffer(bytes.empty() ? nullptr : bytes.data(),
                                                    static_cast<ZPR_Size>(bytes.size()), &ms),
                  0);
        EXPECT_EQ(ZPR_MemoryStream_GetInputStream(ms, input_.out()), 0);
        ZPR_MemoryStream_Destroy(ms);
    }
    ZPR_InputStream* get() const { return input_.get(); }

private:
    ZPR_Ref<ZPR_InputStream> input_;
};

// Reads a stream to its end in chunks of `chunk` bytes; the final result is stored in *last.
inline Bytes ReadAll(ZPR_InputStream* stream, ZPR_Size chunk = 4096, ZPR_Result* last = nullptr) {
    Bytes out;
    Bytes buffer(chunk);
    for (;;) {
        ZPR_Size got = 0;
        const ZPR_Result r = stream->Read(buffer.data(), chunk, &got);
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
        if (r != 0) {
            if (last != nullptr) *last = r;
            break;
        }
    }
    return out;
}

inline Bytes ReadFile(const std::string& path) { return test_support::ReadFileBytes(path); }

}  // namespace tsb
