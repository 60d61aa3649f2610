#pragma once
// Finds the transport packets of a live stream in the datagrams that carry it, for one call of the
// encrypter or decrypter per datagram. A packet split across datagrams is joined; after a lost,
// stray or damaged datagram the packets are found again inside the next one by the shared
// resynchronising scan. Only whole packets that parse come out; the bytes between them are
// skipped and counted.
//
// When a packet counts as found:
// - Where a packet is due (the first byte of a datagram, or the unfinished packet held from the
//   last one), the sync bytes 188 and 376 bytes on must confirm it as far as the bytes go; a whole
//   packet the datagram ends with needs no more. A clean datagram thus comes out as it came in.
//   A due packet whose next sync bytes are damaged is still taken when the scan confirms the
//   packets after the damage on its grid.
// - Behind a packet found, the next one follows 188 bytes on. A packet whose next sync byte is
//   missing is still taken unless a confirmed packet start lies inside it (it was cut short) and
//   the packets after it are not confirmed on its grid.
// - Elsewhere a packet starts only where the scan confirms it. A candidate whose confirmation the
//   datagram does not hold yet, or a packet whose cut the held bytes cannot yet tell, is held (at
//   most two packets and a part) and decided with the next datagram, never guessed.
// - An unfinished packet that the next datagram does not continue is set aside: that datagram is
//   taken on its own. When the one after it continues the packet set aside and not the one that
//   datagram left unfinished, the datagram in between was a stray one and what it left is skipped;
//   otherwise the packet set aside is given up. Bytes too few to show the next sync byte leave
//   the packet unfinished in step where it is.
// - A datagram too short for a packet of its own is joined to the unfinished packet only on trial
//   when it shows no sync byte behind it (one that completes the packet exactly shows none): when
//   the next datagram (or, the packet set aside, the one after it) goes on from the bytes held
//   before it and not from it, it was a stray one and is skipped. When neither goes on, a packet
//   that the scan confirms inside the short datagrams is still taken. After a loss, a short
//   datagram that goes on from the packets found again is joined to them, and one whose bytes tell
//   nothing leaves them in place of the part packet set aside.
// - A packet that short datagrams complete exactly stands only when the next datagram of packets
//   goes on from it on its grid, with a sync byte where the next packet is due: after a loss the
//   short bytes may be another packet's, and the part they completed may go on, on the grid,
//   behind them. Otherwise its part is given up and the short bytes are skipped; no short datagram
//   is then taken for a stray.
// - Inherent limits: a lost run of datagrams whose size is a multiple of 188 bytes joins the parts
//   around it into one wrong packet, as does a short stray datagram that holds a sync byte where
//   the next packet is due; random bytes may hold three sync bytes 188 apart.

#include <array>
#include <memory>
#include <span>

#include "QelTsPacket.h"
#include "ZprResults.h"

class UdpPacketJoiner {
public:
    struct Packets {
        // Whole packets one after the other; valid until the next call.
        std::span<const ZPR_UInt8> packets;
        // Bytes skipped as damage, of this datagram and of what was held.
        ZPR_Size skipped = 0;
        // Bytes of an unfinished packet given up because its rest never came (not in `skipped`).
        ZPR_Size given_up = 0;
        // Every byte of the datagram was skipped.
        bool all_skipped = false;
    };

    // Room for datagrams of up to `max_payload_size` packet bytes.
    ZPR_Result Create(ZPR_Size max_payload_size);

    // The packet bytes of a stream datagram (after its payload header).
    Packets Take(std::span<const ZPR_UInt8> payload);

    // A datagram too short for a packet of its own, tried as the rest of what is held. It is taken
    // (true) only when it continues the held bytes without skipping any; otherwise nothing changes.
    bool TakeContinuation(std::span<const ZPR_UInt8> payload, Packets* found);

    ZPR_Size HeldSize() const { return state_.size; }

private:
    enum class Held : ZPR_UInt8 {
        kPartPacket,  // the start of a packet, found in step
        kSuspect,     // a packet found in step, not followed by the next, and what follows it
        kCandidate,   // a sync byte the scan has not confirmed yet, and what follows it
    };
    // Two packets and a part: the most a decision can wait for.
    static constexpr ZPR_Size kMaxHeld = 3 * QEL_MPEG2_TS_PACKET_SIZE - 1;

    struct State {
        std::array<ZPR_UInt8, kMaxHeld> bytes{};
        ZPR_Size size = 0;
        Held kind = Held::kPartPacket;
        // A part packet (or one completed on trial) that the last datagram did not continue, tried
        // once more with the next.
        std::array<ZPR_UInt8, QEL_MPEG2_TS_PACKET_SIZE> aside{};
        ZPR_Size aside_size = 0;
        // Where the short datagrams joined on trial start in the part packet held, and in the one
        // set aside (0: none).
        ZPR_Size on_trial_from = 0;
        ZPR_Size aside_on_trial_from = 0;
    };

    class Pass;

    bool GoesOn(std::span<const ZPR_UInt8> part, std::span<const ZPR_UInt8> payload, bool unopposed);
    ZPR_Size BytesGoingOn(std::span<const ZPR_UInt8> part, ZPR_Size trial_from, std::span<const ZPR_UInt8> payload,
                          bool unopposed);
    Packets TakeAside(std::span<const ZPR_UInt8> payload, ZPR_Size* superseded);
    Packets TakeHeld(std::span<const ZPR_UInt8> payload);
    Packets Resynchronise(ZPR_Size held, ZPR_Size size);

    State state_;
    // Bytes of the last datagram that its resynchronisation skipped.
    ZPR_Size skipped_of_datagram_ = 0;
    // The held bytes and the datagram's, where the packets found are gathered at the front.
    std::unique_ptr<ZPR_UInt8[]> work_;
};
