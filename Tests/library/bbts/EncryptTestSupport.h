/*
 * Wraps the encrypting stream's C creation call behind an Options struct whose defaults tests
 * change field by field, and installs process-wide test hooks (random bytes, notice sink) through
 * objects that remove them on destruction. Checks work from raw section bytes: ReadKsm parses a
 * KSM with the library parser and unwraps its keys with a KEK taken from SHA-1 of the DRM key, and
 * ReadPmt and ReadDescriptors pick fields out of PMT and CAT sections. FollowProtectedStream walks
 * output and source in step, updating its two parity keys at each KSM before it checks the
 * scrambled packets that follow.
 */
#pragma once
// Shared by the encrypt-side tests: repeatable random bytes, running the encrypting stream over
// bytes, and an independent check of protected output (KSMs unwrapped with the DRM key, scrambled
// payloads decrypted and compared with the clear source).

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QelAesCbc.h"
#include "QelDigest.h"
#include "QelEncryptingInputStream.h"
#include "QelIec62455.h"
#include "QelNotice.h"
#include "QelRandom.h"
#include "TestStreamBuilder.h"

namespace enc {

using tsb::Bytes;
using Key = std::array<ZPR_UInt8, 16>;

// Default DRM key and content id of Options; tests that read KSMs back pass kDrmKey to ReadKsm.
constexpr Key kDrmKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
constexpr const char* kContentId = "cid:marlin#Pstream.one@00003039";

// Repeatable "random" bytes (xorshift), installed for a test's lifetime.
class RepeatableRandom {
public:
    // Installs itself as the random-bytes hook using this pointer, which is why copying is
    // deleted. The destructor removes the hook outright rather than putting back whatever was
    // installed before.
    explicit RepeatableRandom(std::uint64_t seed = 0x9E3779B97F4A7C15ull) : state_(seed) {
        QEL_SetRandomBytesHookForTesting(&Fill, this);
    }
    ~RepeatableRandom() { QEL_SetRandomBytesHookForTesting(nullptr, nullptr); }
    RepeatableRandom(const RepeatableRandom&) = delete;
    RepeatableRandom& operator=(const RepeatableRandom&) = delete;

    // After this many more successful requests, every request fails with -120016.
    void FailAfter(int requests) { fail_after_ = requests; }
    // Counts only successful requests; the single-key-layer test expects 0 to prove no keys were
    // drawn.
    int requests() const { return requests_; }

private:
    // fail_after_ at -1 never fails. A positive value counts down once per success, and at 0 every
    // request fails: with FailAfter(4), four requests succeed and the fifth fails. Each output
    // byte takes bits 24 to 31 of the xorshift state after one 13/7/17 step, so the same seed
    // always gives the same bytes.
    static ZPR_Result Fill(void* self_ptr, ZPR_UInt8* buffer, ZPR_Size size) {
        auto* self = static_cast<RepeatableRandom*>(self_ptr);
        if (self->fail_after_ == 0) return QEL_ERROR_RANDOM_UNAVAILABLE;
        if (self->fail_after_ > 0) --self->fail_after_;
        ++self->requests_;
        for (ZPR_Size i = 0; i < size; ++i) {
            self->state_ ^= self->state_ << 13;
            self->state_ ^= self->state_ >> 7;
            self->state_ ^= self->state_ << 17;
            buffer[i] = static_cast<ZPR_UInt8>(self->state_ >> 24);
        }
        return ZPR_SUCCESS;
    }
    std::uint64_t state_;
    int fail_after_ = -1;
    int requests_ = 0;
};

// Collects the library's notices for a test's lifetime.
class NoticeCapture {
public:
    // The captureless lambda converts to a plain function pointer. Each notice is copied into
    // lines, so the text need not outlive the call.
    NoticeCapture() {
        QEL_Notice_SetSink(
            [](void* self, const char* text) { static_cast<NoticeCapture*>(self)->lines.push_back(text); }, this);
    }
    ~NoticeCapture() { QEL_Notice_SetSink(nullptr, nullptr); }
    NoticeCapture(const NoticeCapture&) = delete;
    NoticeCapture& operator=(const NoticeCapture&) = delete;
    std::vector<std::string> lines;
};

// Defaults: kContentId and kDrmKey, protection 3, a 10-second crypto period, no URLs and no access
// criteria. Creation refuses a period of 0 or 121 and a protection of 4.
struct Options {
    std::string content_id = kContentId;
    Key drm_key = kDrmKey;
    std::optional<Key> iv;
    ZPR_Int32 protection = 3;
    ZPR_UInt32 crypto_period = 10;
    const char* rights_issuer_url = nullptr;
    const char* silent_rights_url = nullptr;
    const char* preview_rights_url = nullptr;
    ZPR_Int32 skip_pusi = 0;
    ZPR_Int32 single_key_layer = 0;
    Bytes access_criteria;
};

// An unset iv and empty access criteria are passed as null pointers; the criteria size goes
// through as given.
inline ZPR_Result CreateStream(const tsb::Source& source, const Options& o, ZPR_Ref<ZPR_InputStream>* stream) {
    return QEL_BbtsEncryptingInputStream_Create(
        source.get(), o.content_id.c_str(), o.drm_key.data(), o.iv ? o.iv->data() : nullptr, o.protection,
        o.crypto_period, o.rights_issuer_url, o.silent_rights_url, o.preview_rights_url, o.skip_pusi,
        o.single_key_layer, o.access_criteria.empty() ? nullptr : o.access_criteria.data(),
        static_cast<ZPR_Size>(o.access_criteria.size()), stream->out());
}

// Encrypts `input` whole; the creation result goes to *result (0 when null is not wanted).
inline Bytes Encrypt(const Bytes& input, const Options& o = {}, ZPR_Size chunk = 4096, ZPR_Result* last = nullptr) {
    // A creation failure is recorded as a test failure and gives empty bytes. Otherwise chunk is
    // the Read size, and last receives the result that ended tsb::ReadAll.
    tsb::Source source(input);
    ZPR_Ref<ZPR_InputStream> stream;
    const ZPR_Result created = CreateStream(source, o, &stream);
    EXPECT_EQ(created, ZPR_SUCCESS);
    if (created != ZPR_SUCCESS) return {};
    return tsb::ReadAll(stream.get(), chunk, last);
}

inline Key Kek(const Key& drm_key) {
    // The KEK is the first 16 of the 20 SHA-1 bytes of the DRM key.
    ZPR_UInt8 digest[20];
    EXPECT_EQ(QEL_ComputeDigest(QEL_DIGEST_SHA1, drm_key.data(), 16, digest), 0);
    Key kek;
    std::copy(digest, digest + 16, kek.begin());
    return kek;
}

inline Key Unwrap(const Key& kek, const ZPR_UInt8* wrapped) {
    // CBC decryption of a single block under a zero IV is plain AES decryption of that block, the
    // same ECB unwrap the Python check uses.
    const ZPR_UInt8 zero[16] = {};
    Key key;
    EXPECT_EQ(QEL_AesCbcDecrypt(kek.data(), zero, wrapped, 16, key.data()), 0);
    return key;
}

// A KSM read back from a section: table_id, parity and the unwrapped keys.
struct Ksm {
    // table_id, odd, the keys and the IVs are enough to follow a stream. bytes keeps the KSM
    // without its 3-byte section header, so tests can compare whole KSMs or slice fields from its
    // end.
    ZPR_UInt8 table_id = 0;
    bool odd = false;
    Key key, next_key, iv, next_iv;
    ZPR_UInt16 flags = 0;
    bool has_programme = false, has_service = false;
    Bytes cid_extension;
    Bytes bytes;  // the KSM without section header
};

inline Ksm ReadKsm(const Bytes& section, const Key& drm_key) {
    // If the parser refuses the KSM, the function returns only table_id and bytes, with every key
    // left zeroed.
    Ksm k;
    k.table_id = section[0];
    k.bytes.assign(section.begin() + 3, section.end());
    QEL_Mpeg2TsCryptKSM* ksm = nullptr;
    EXPECT_EQ(QEL_KSM_CreateFromBuffer(k.bytes.data(), static_cast<ZPR_Size>(k.bytes.size()), &ksm), 0);
    if (ksm == nullptr) return k;
    const Key kek = Kek(drm_key);
    // Parity comes from bit 0x08 of the protection byte. key and iv are for that parity, and
    // next_key and next_iv are for the other.
    k.odd = (ksm->protection & 0x08) != 0;
    k.flags = ksm->base.flags;
    k.key = Unwrap(kek, ksm->base.enc_key_material);
    k.next_key = Unwrap(kek, ksm->base.next_enc_key_material);
    std::copy(ksm->iv, ksm->iv + 16, k.iv.begin());
    std::copy(ksm->next_iv, ksm->next_iv + 16, k.next_iv.begin());
    k.has_programme = ksm->base.programme != nullptr;
    k.has_service = ksm->base.service != nullptr;
    // A service entry takes precedence over a programme entry; only its first four bytes are kept.
    const ZPR_UInt8* ext = k.has_service ? ksm->base.service->cid_extension
                                         : (k.has_programme ? ksm->base.programme->cid_extension : nullptr);
    if (ext != nullptr) k.cid_extension.assign(ext, ext + 4);
    QEL_Mpeg2TsCryptKSM_Destroy(ksm);
    return k;
}

// One descriptor of a descriptor loop.
struct Descriptor {
    // The ca_ accessors assume a CA descriptor, with at least four payload bytes. ca_pid keeps the
    // low 13 bits.
    ZPR_UInt8 tag;
    Bytes payload;
    ZPR_UInt16 ca_system_id() const { return static_cast<ZPR_UInt16>(payload[0] << 8 | payload[1]); }
    ZPR_UInt16 ca_pid() const { return static_cast<ZPR_UInt16>((payload[2] & 0x1F) << 8 | payload[3]); }
    Bytes private_data() const { return Bytes(payload.begin() + 4, payload.end()); }
};

inline std::vector<Descriptor> ReadDescriptors(const Bytes& loop) {
    // Each step moves past a tag byte, a length byte and that many payload bytes. The loop stops
    // once fewer than two bytes remain.
    std::vector<Descriptor> out;
    for (std::size_t at = 0; at + 2 <= loop.size(); at += 2 + loop[at + 1]) {
        out.push_back({loop[at], Bytes(loop.begin() + static_cast<long>(at + 2),
                                       loop.begin() + static_cast<long>(at + 2 + loop[at + 1]))});
    }
    return out;
}

struct Pmt {
    ZPR_UInt16 pcr_pid = 0;
    std::vector<Descriptor> program_info;
    bool crc_ok = false;
};

inline Pmt ReadPmt(const Bytes& section) {
    Pmt p;
    // PCR_PID is the 13-bit field in section bytes 8 and 9; program_info_length is the 12-bit
    // field in bytes 10 and 11, and the descriptors start at byte 12.
    p.pcr_pid = static_cast<ZPR_UInt16>((section[8] & 0x1F) << 8 | section[9]);
    const std::size_t info_length = static_cast<std::size_t>((section[10] & 0x0F) << 8 | section[11]);
    p.program_info = ReadDescriptors(Bytes(section.begin() + 12, section.begin() + 12 + static_cast<long>(info_length)));
    // An MPEG-2 CRC32 run over a section including its own CRC gives 0 when the section is intact.
    p.crc_ok = tsb::Crc32(section.data(), section.size()) == 0;
    return p;
}

// Follows a protected stream the way a receiver would: every KSM on `ksm_pid` installs the keys
// of both parities; every output packet other than the inserted ones is matched with the next
// source packet. PAT and PMT packets are only matched by PID; every other packet must equal its
// source, except that a scrambled one must decrypt (with the key of its parity) to the source
// payload. Returns the number of scrambled packets.
struct Follow {
    // Every packet on the KSM PID with PUSI set counts as one KSM, and ksm_list keeps them in
    // stream order.
    int scrambled = 0;
    int ksms = 0;
    std::vector<Ksm> ksm_list;
};

inline Follow FollowProtectedStream(const Bytes& source_bytes, const Bytes& output_bytes, const Key& drm_key,
                                    ZPR_UInt16 ksm_pid, const std::vector<ZPR_UInt16>& inserted_pids,
                                    const std::vector<ZPR_UInt16>& rewritten_pids) {
    Follow f;
    const auto source = tsb::Split(source_bytes);
    const auto output = tsb::Split(output_bytes);
    // Index 0 holds the even key and IV, index 1 the odd ones. Both stay empty until the first
    // KSM.
    std::optional<std::pair<Key, Key>> keys[2];  // [parity] -> (key, iv)
    std::size_t s = 0;
    for (std::size_t o = 0; o < output.size(); ++o) {
        const tsb::Packet& out = output[o];
        if (out.pid() == ksm_pid) {
            // Continuation packets of a KSM section are skipped; only the packet that starts the
            // section is parsed.
            if (!out.pusi()) continue;
            // If the section cannot be collected, a default Ksm (even, zero keys) is installed, so
            // the scrambled packets after it fail to match.
            const Ksm k = tsb::SectionAt(output, o).empty() ? Ksm{} : ReadKsm(tsb::SectionAt(output, o), drm_key);
            keys[k.odd ? 1 : 0] = {k.key, k.iv};
            keys[k.odd ? 0 : 1] = {k.next_key, k.next_iv};
            ++f.ksms;
            f.ksm_list.push_back(k);
            continue;
        }
        // Inserted tables (KSM, CAT, URL table) have no source packet, so they are skipped without
        // advancing s.
        if (std::find(inserted_pids.begin(), inserted_pids.end(), out.pid()) != inserted_pids.end()) continue;
        if (s >= source.size()) {
            ADD_FAILURE() << "output packet " << o << " has no source packet";
            break;
        }
        const tsb::Packet& in = source[s++];
        EXPECT_EQ(out.pid(), in.pid()) << "output packet " << o;
        // Rewritten PIDs (PAT, PMT) consume a source packet but are matched only by PID.
        if (std::find(rewritten_pids.begin(), rewritten_pids.end(), out.pid()) != rewritten_pids.end()) continue;
        if (out.tsc() == 0) {
            EXPECT_EQ(out.bytes, in.bytes) << "clear output packet " << o;
            continue;
        }
        ++f.scrambled;
        EXPECT_TRUE(out.tsc() == 2 || out.tsc() == 3);
        EXPECT_EQ(in.tsc(), 0);
        const auto& pair = keys[out.tsc() == 3 ? 1 : 0];
        if (!pair) {
            ADD_FAILURE() << "scrambled packet " << o << " before any KSM";
            continue;
        }
        const std::size_t offset = out.payload_offset();
        if (offset != in.payload_offset()) {
            ADD_FAILURE() << "payload moved in packet " << o;
            continue;
        }
        // Header bytes 1 and 2 (flags and PID), and the low six bits of byte 3 (adaptation control
        // and continuity counter), must be unchanged, so only the two scrambling bits may differ.
        EXPECT_TRUE(std::equal(out.bytes.begin() + 1, out.bytes.begin() + 3, in.bytes.begin() + 1));
        EXPECT_EQ(out.bytes[3] & 0x3F, in.bytes[3] & 0x3F);
        EXPECT_TRUE(std::equal(out.bytes.begin() + 4, out.bytes.begin() + static_cast<long>(offset),
                               in.bytes.begin() + 4))
            << "adaptation field changed in packet " << o;
        // Everything after the header and adaptation field was encrypted, so the whole payload is
        // decrypted with the key and IV of the packet's parity.
        Bytes clear(tsb::kPacketSize - offset);
        EXPECT_EQ(QEL_AesCbcDecrypt(pair->first.data(), pair->second.data(), out.bytes.data() + offset,
                                    static_cast<ZPR_Size>(clear.size()), clear.data()),
                  0);
        EXPECT_TRUE(std::equal(clear.begin(), clear.end(), in.bytes.begin() + static_cast<long>(offset)))
            << "payload of scrambled packet " << o << " does not decrypt to the source";
    }
    // Fewer consumed source packets than exist means the stream dropped input.
    EXPECT_EQ(s, source.size()) << "source packets missing from the output";
    return f;
}

}  // namespace enc
