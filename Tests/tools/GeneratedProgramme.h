#pragma once
// A clear single-programme transport stream made in the test at any packet rate, as a broadcast
// multiplexer writes one: PAT and PMT every 100 ms, video on 0x100 carrying the PCR at a chosen
// interval and a PES packet every 40 ms, audio on 0x101 with a PES packet every 24 ms. Every payload
// differs from every other, so that each protected packet stands for one source packet.

#include <cstdint>
#include <map>
#include <vector>

#include "library/bbts/TestStreamBuilder.h"
#include "tools/ToolRunner.h"

namespace tool_test {

struct ProgrammeShape {
    double seconds;
    std::uint32_t packets_per_second;  // 13,300 for about 20 Mbit/s
    std::uint32_t pcr_interval_ms;
};

constexpr std::uint16_t kGeneratedPmtPid = 0x1000;
constexpr std::uint16_t kGeneratedVideoPid = 0x100;
constexpr std::uint16_t kGeneratedAudioPid = 0x101;

namespace generated_detail {

// A PES header with a PTS (90 kHz) at the start of a payload.
inline void WritePesStart(Packet& p, std::size_t at, std::uint8_t stream_id, std::uint64_t pts) {
    const std::uint8_t header[14] = {0x00, 0x00, 0x01, stream_id, 0x00, 0x00, 0x80, 0x80, 0x05,
                                     static_cast<std::uint8_t>(0x21 | ((pts >> 29) & 0x0E)),
                                     static_cast<std::uint8_t>(pts >> 22),
                                     static_cast<std::uint8_t>(0x01 | ((pts >> 14) & 0xFE)),
                                     static_cast<std::uint8_t>(pts >> 7),
                                     static_cast<std::uint8_t>(0x01 | ((pts << 1) & 0xFE))};
    for (std::size_t i = 0; i < sizeof header && at + i < kPacketSize; ++i) p[at + i] = header[i];
}

// Payload bytes that differ from packet to packet (the packet's index, then a generator's bytes).
inline void FillPayload(Packet& p, std::size_t from, std::uint32_t index) {
    std::uint32_t state = index * 2654435761u + 1;
    for (std::size_t i = from; i < kPacketSize; ++i) {
        state = state * 1103515245u + 12345u;
        p[i] = static_cast<std::uint8_t>(state >> 16);
    }
    for (std::size_t i = 0; i < 4 && from + i < kPacketSize; ++i) {
        p[from + i] = static_cast<std::uint8_t>(index >> (24 - 8 * i));
    }
}

}  // namespace generated_detail

inline std::vector<Packet> GeneratedProgramme(const ProgrammeShape& shape) {
    using generated_detail::FillPayload;
    using generated_detail::WritePesStart;
    const tsb::Bytes pat = tsb::PatSection({{1, kGeneratedPmtPid}});
    const tsb::Bytes pmt =
        tsb::PmtSection(1, kGeneratedVideoPid, {{0x02, kGeneratedVideoPid}, {0x04, kGeneratedAudioPid}});
    const auto total = static_cast<std::uint64_t>(shape.seconds * shape.packets_per_second);
    const std::uint64_t rate = shape.packets_per_second;
    std::map<std::uint16_t, std::uint8_t> cc;
    std::vector<Packet> packets;
    std::uint64_t next_tables = 0;
    std::uint64_t next_pcr = 0;
    std::uint64_t next_video = 0;
    std::uint64_t next_audio = 0;
    std::uint64_t audio_credit = 0;
    // The clock starts at one second; 90 kHz units at packet i.
    const auto clock = [&](std::uint64_t i) { return 90000 + i * 90000 / rate; };
    while (packets.size() < total) {
        const std::uint64_t i = packets.size();
        const std::uint64_t ms = i * 1000 / rate;
        if (ms >= next_tables) {
            next_tables += 100;
            for (const tsb::Bytes& p : tsb::Packetize(0, pat, &cc[0])) packets.push_back(p);
            for (const tsb::Bytes& p : tsb::Packetize(kGeneratedPmtPid, pmt, &cc[kGeneratedPmtPid])) {
                packets.push_back(p);
            }
            continue;
        }
        // Audio takes about 200 kbit/s whatever the rate.
        audio_credit += 133;
        const bool audio = audio_credit >= rate;
        if (audio) audio_credit -= rate;
        const std::uint16_t pid = audio ? kGeneratedAudioPid : kGeneratedVideoPid;
        tsb::EsOptions o;
        if (!audio && ms >= next_pcr) {
            next_pcr += shape.pcr_interval_ms;
            o.pcr_base = clock(i);
        }
        std::uint64_t& next_pes = audio ? next_audio : next_video;
        if (ms >= next_pes) {
            next_pes += audio ? 24 : 40;
            o.pusi = true;
        }
        Packet p = tsb::EsPacket(pid, cc[pid]++, o);
        const std::size_t payload = PayloadOffset(p);
        FillPayload(p, payload, static_cast<std::uint32_t>(i));
        if (o.pusi) WritePesStart(p, payload, audio ? 0xC0 : 0xE0, clock(i) + 9000);
        packets.push_back(p);
    }
    return packets;
}

}  // namespace tool_test
