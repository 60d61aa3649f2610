// The live processor's datagram path: a run of datagrams (each a 2-byte length and its bytes),
// command datagrams recognised, parsed and applied as key changes, the packets of stream
// datagrams found and joined as the processor does (short ones tried as the rest of a held
// packet), then encrypted and also handed to a decrypter, as the processor's decrypting mode does.

#include <cstdlib>
#include <string>

#include "FuzzKeys.h"
#include "FuzzSupport.h"
#include "QelBufferCrypter.h"
#include "QelCryptoInterface.h"
#include "QelMarlinCaDescriptor.h"
#include "QelUdpCommand.h"
#include "QelUdpPacketJoiner.h"
#include "ZprDataBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::uint8_t flags = input.Byte();

    QEL_BbtsBufferEncrypter* encrypter = nullptr;
    if (QEL_BbtsBufferEncrypter_Create(fuzz::kContentId, fuzz::kDrmKey, nullptr, QEL_TRAFFIC_PROTECTION_BBTS_2_0,
                                       1 + flags % 8, (flags & 0x10) != 0 ? "http://ri.example/" : nullptr, nullptr,
                                       nullptr, (flags & 0x20) != 0 ? 1 : 0, 0, nullptr, 0,
                                       &encrypter) != ZPR_SUCCESS) {
        return 0;
    }
    QEL_KeyMap* keys = nullptr;
    QEL_CryptoInterface* crypto = nullptr;
    QEL_BbtsBufferDecrypter* decrypter = nullptr;
    ZPR_DataBuffer* out = nullptr;
    if (QEL_KeyMap_Create(&keys) == ZPR_SUCCESS && QEL_KeyMap_SetKey(keys, fuzz::kContentId, fuzz::kDrmKey) == 0) {
        const QEL_KeyLookup lookup = QEL_KeyMap_GetKeyLookup(keys);
        if (QEL_SoftwareCryptoInterface_Create(lookup.user_data, lookup.function, &crypto) == ZPR_SUCCESS) {
            QEL_BbtsBufferDecrypter_Create(crypto, &decrypter);
        }
    }
    std::string content_id = fuzz::kContentId;
    UdpPacketJoiner joiner;
    if (decrypter != nullptr && joiner.Create(2048) == ZPR_SUCCESS && ZPR_DataBuffer_Create(0, &out) == ZPR_SUCCESS) {
        while (input.Left() > 0) {
            const fuzz::Bytes datagram = input.Take(input.Word() % 2048);
            const ZPR_UInt8* bytes = datagram.data();
            const auto length = static_cast<ZPR_Size>(datagram.size());
            UdpCommand command;
            if (UdpCommand_IsCommand(bytes, length)) {
                if (UdpCommand_Parse(bytes, length, &command) &&
                    UdpCommand_ApplyExtension(content_id, command.extension)) {
                    if (command.code == UDP_COMMAND_SET_KEY) {
                        QEL_BbtsBufferEncrypter_ResetDrm(encrypter, content_id.c_str(), command.key);
                    } else {
                        QEL_BbtsBufferEncrypter_ResetDrmEx(encrypter, content_id.c_str(), command.key,
                                                           command.access_criteria, command.access_criteria_size);
                    }
                }
                continue;
            }
            UdpPacketJoiner::Packets found;
            if (length < QEL_MPEG2_TS_PACKET_SIZE) {
                // A short datagram not taken is dropped or sent on: what waits stays as it was.
                const ZPR_Size held = joiner.HeldSize();
                if (!joiner.TakeContinuation(datagram, &found)) {
                    if (joiner.HeldSize() != held) std::abort();
                    continue;
                }
            } else {
                found = joiner.Take(datagram);
            }
            // Only whole packets that start with the sync byte come out; what waits stays bounded.
            if (found.packets.size() % QEL_MPEG2_TS_PACKET_SIZE != 0 || joiner.HeldSize() >= 3 * QEL_MPEG2_TS_PACKET_SIZE) {
                std::abort();
            }
            for (std::size_t at = 0; at < found.packets.size(); at += QEL_MPEG2_TS_PACKET_SIZE) {
                if (found.packets[at] != QEL_MPEG2_TS_SYNC_BYTE) std::abort();
            }
            if (found.packets.empty()) continue;
            const auto packets_size = static_cast<ZPR_Size>(found.packets.size());
            QEL_BbtsBufferEncrypter_EncryptBuffer(encrypter, found.packets.data(), packets_size, out);
            QEL_BbtsBufferDecrypter_DecryptBuffer(decrypter, found.packets.data(), packets_size, out);
        }
    }
    if (out != nullptr) ZPR_DataBuffer_Destroy(out);
    if (decrypter != nullptr) QEL_BbtsBufferDecrypter_Destroy(decrypter);
    if (crypto != nullptr) QEL_SoftwareCryptoInterface_Destroy(crypto);
    QEL_KeyMap_Destroy(keys);
    QEL_BbtsBufferEncrypter_Destroy(encrypter);
    return 0;
}
