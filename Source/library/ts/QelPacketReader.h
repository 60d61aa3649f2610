#pragma once
// Turns a byte stream into dispatched TS packets: each ReadPacket takes exactly one 188-byte
// packet, resynchronising on the first 0x47 when the stream is out of step, parses it and hands
// it to the PID handler map. A reader told to skip damaged input goes past it instead of failing:
// bytes out of step (resynchronising on a sync byte that the sync bytes one and two packets on
// confirm, QelTsSync.h), a packet whose next sync byte is not 188 bytes on (kept only when the
// packets after the damage are on its grid), a packet whose 188 bytes end on a 0x47 that no packet
// follows while packets confirmed from inside it do (torn; unless the headers keep it: it and the
// packet after it go on from the packets before them, by PID and continuity counter, and the
// header inside it does not), a packet that does not parse (the next one may start inside it);
// it names each damaged region by byte offset and length in a notice (the first few; the others
// are counted in one notice at the end of the input). The reader reads
// its source ahead in large blocks; bytes it has taken but not yet used stay in the reader, and a
// partial packet carries over to the next source given with SetInputStream. A reader given a
// source with SetInputStream (a next one, or its first when made without) is fed in pieces: the
// end of a source is then not the end of the input (a packet there waits for the next piece to
// confirm it, a damaged region goes on into it), until a piece without bytes ends the input.

#include "QelPidHandlerMap.h"
#include "QelTsPacket.h"
#include "ZprObject.h"

struct QEL_Mpeg2TsPacketReader;

// What a reader skipped so far, and the bytes it holds of a packet still to come.
struct QEL_PacketReaderDamage {
    ZPR_UInt64 regions = 0;
    ZPR_UInt64 bytes = 0;
    ZPR_UInt64 held_bytes = 0;
};

// Whether the reader took any bytes it did not deliver as packets.
inline bool QEL_PacketReaderDamage_HadBytes(const QEL_PacketReaderDamage& damage) {
    return damage.bytes != 0 || damage.held_bytes != 0;
}

// Source may be null (set it later); map may be null (the reader makes its own). On success the
// reader owns the map and holds a reference on the source; on failure the caller keeps the map.
ZPR_Result QEL_Mpeg2TsPacketReader_Create(ZPR_InputStream* source, QEL_PidHandlerMap* map,
                                          QEL_Mpeg2TsPacketReader** out);
// An empty map whose entries are freed with the plain memory free.
ZPR_Result QEL_Mpeg2TsPacketReader_CreatePidHandlerMap(QEL_PidHandlerMap** out);
// Takes a reference on the new source and releases the old one. A partial packet stays in the
// reader and is completed from the new source. -10003 without reader or source.
ZPR_Result QEL_Mpeg2TsPacketReader_SetInputStream(QEL_Mpeg2TsPacketReader* reader, ZPR_InputStream* source);
// The bytes of the sources given from now on are another input (a next file): damaged regions
// are named by their offset in the input they start in, followed by its name in parentheses when
// it has one (null: none), and the input's own first MiB without a packet ends the reading as the
// first input's does. Bytes held of a packet still to come stay with the input before.
// -10003 without reader; the copy's failure.
ZPR_Result QEL_Mpeg2TsPacketReader_StartInput(QEL_Mpeg2TsPacketReader* reader, const char* name);
// From now on damaged input is skipped and named rather than reported as a failure.
void QEL_Mpeg2TsPacketReader_SkipDamagedInput(QEL_Mpeg2TsPacketReader* reader);
QEL_PidHandlerMap* QEL_Mpeg2TsPacketReader_GetPidHandlerMap(QEL_Mpeg2TsPacketReader* reader);
// Reads, parses and dispatches one packet and returns the handler's result. A source failure
// (-10500 at its end) is returned with the partial packet kept. Unless damaged input is skipped:
// -120001 when none of the 188 bytes is 0x47 (they are dropped); a parse failure drops the packet
// uncounted. When damaged input is skipped: -120001 once 1 MiB of an input was skipped before any
// packet of it. A
// source Read that succeeds with 0 bytes counts as the end of the stream. -10004 without a source.
ZPR_Result QEL_Mpeg2TsPacketReader_ReadPacket(QEL_Mpeg2TsPacketReader* reader);
// The 188 bytes the packet being dispatched was parsed from, as read; valid while its handler
// runs (null outside a dispatch).
const ZPR_UInt8* QEL_Mpeg2TsPacketReader_GetPacketBytes(const QEL_Mpeg2TsPacketReader* reader);
// The next packet's 188 bytes when the reader holds them already and they start with the sync
// byte (and, when damage is skipped, so do the two packets after them and no damaged region is open);
// null otherwise. Nothing is read from the source and nothing is consumed.
const ZPR_UInt8* QEL_Mpeg2TsPacketReader_PeekPacket(const QEL_Mpeg2TsPacketReader* reader);
// The peeked packet was handled by the caller: the reader moves past it and counts it, as
// ReadPacket does with a packet it parsed and dispatched. Only right after a successful Peek.
void QEL_Mpeg2TsPacketReader_SkipPeekedPacket(QEL_Mpeg2TsPacketReader* reader);
// Whether the source failure ReadPacket gave last (-10500 at its end) ended the input: always with
// one source; for a reader fed in pieces, when the piece had no bytes.
bool QEL_Mpeg2TsPacketReader_InputEnded(const QEL_Mpeg2TsPacketReader* reader);
// Packets parsed and dispatched so far.
ZPR_UInt64 QEL_Mpeg2TsPacketReader_GetPacketCount(const QEL_Mpeg2TsPacketReader* reader);
QEL_PacketReaderDamage QEL_Mpeg2TsPacketReader_GetDamage(const QEL_Mpeg2TsPacketReader* reader);
// Releases the source, destroys the map and frees the reader (null is accepted).
void QEL_Mpeg2TsPacketReader_Destroy(QEL_Mpeg2TsPacketReader* reader);
