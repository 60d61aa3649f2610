/*
 * Encrypts MPEG-TS streams with enc::Encrypt and decrypts them again with dec::Decrypt, checking
 * that the clear source comes back and that each kind of key or KSM problem ends the read with its
 * own result. The parameterized test runs recorded fixture files under several crypto periods and
 * rights-URL settings. DecryptingStreamTest builds a three-group synthetic stream in SetUp,
 * encrypts it once and records the single PID the encryptor adds, the KSM PID. The KSM tests then
 * drop or corrupt packets on that PID by index before decrypting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DecryptTestSupport.h"
#include "QelStreamFilter.h"

namespace {

using dec::Bytes;
using dec::Keys;

// A 16-byte key that differs from enc::kDrmKey, used both as a wrong key and as the key of a
// second content id.
constexpr enc::Key kOtherKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// One recorded fixture and how to protect it: the file is read from QEL_TEST_DATA_DIR,
// crypto_period goes into enc::Options, and rights_urls both sets the issuer and preview URLs and
// asks Decrypt to collect the reported URL sets.
struct FixtureCase {
    const char* file;
    ZPR_UInt32 crypto_period;
    bool rights_urls;
    // Two programmes: the first PMT passes clear until the other's is known, so the protected
    // PMT, and the decrypted one, are a later version than the source's.
    bool later_pmt_version = false;
};

// Each INSTANTIATE value below becomes one run of the round-trip test.
class FixtureRoundTripTest : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(FixtureRoundTripTest, DecryptingTheProtectedFixtureGivesBackTheSource) {
    const FixtureCase& c = GetParam();
    // An empty result means the fixture could not be read, so the ASSERT stops that run instead of
    // comparing nothing.
    const Bytes source = tsb::ReadFile(std::string(QEL_TEST_DATA_DIR) + "/" + c.file);
    ASSERT_FALSE(source.empty()) << c.file;
    enc::Options options;
    options.crypto_period = c.crypto_period;
    if (c.rights_urls) {
        options.rights_issuer_url = "https://ri.example/issuer";
        options.preview_rights_url = "https://ri.example/preview";
    }
    const Bytes encrypted = enc::Encrypt(source, options);
    // At least one scrambled packet shows that encryption actually took place before the decryptor
    // is judged.
    ASSERT_GT(dec::CountScrambled(encrypted), 0u);
    if (c.crypto_period <= 2) {
        // The fixtures last 5 s: short periods rotate, so both parities occur.
        std::size_t odd = 0;
        // tsc 3 marks odd-key packets; the stream starts on the even key (tsc 2), so any odd
        // packet proves at least one rotation happened.
        for (const tsb::Packet& p : tsb::Split(encrypted)) odd += p.tsc() == 3 ? 1 : 0;
        EXPECT_GT(odd, 0u);
    }

    Keys keys;
    // The third argument asks Decrypt to collect rights-URL reports into d.urls; created 0 means
    // the decrypting stream was built, and any failure shows up later as d.end.
    const dec::Decrypted d = dec::Decrypt(encrypted, keys, c.rights_urls);
    ASSERT_EQ(d.created, 0);
    // END_OF_STREAM here means every packet was read without a decryption error.
    EXPECT_EQ(d.end, ZPR_ERROR_END_OF_STREAM);
    EXPECT_EQ(dec::CountScrambled(d.bytes), 0u);
    // The PAT (PID 0) and PMT PIDs are listed because the streams write those tables again;
    // later_pmt_version tells the comparison that the PMT version may have moved on.
    dec::ExpectSameAsSource(source, d.bytes, {0, dec::kPmtPid}, c.later_pmt_version);

    if (c.rights_urls) {
        // One rights-URL table follows every PMT of the protected stream.
        std::size_t pmts = 0;
        // Only packets with PUSI set on the PMT PID start a PMT section, so this counts PMT
        // sections rather than PMT packets.
        for (const tsb::Packet& p : tsb::Split(encrypted)) pmts += (p.pid() == dec::kPmtPid && p.pusi()) ? 1 : 0;
        EXPECT_EQ(d.urls.size(), pmts);
        for (const dec::Urls& urls : d.urls) {
            // No silent rights URL was configured, so the middle entry comes back empty.
            EXPECT_EQ(urls, (dec::Urls{"https://ri.example/issuer", "", "https://ri.example/preview"}));
        }
    }
}

// Periods 1 and 2 make the parity check apply; 10 and 120 leave it out. Only the two-programme
// fixture expects a later PMT version.
INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureRoundTripTest,
                         ::testing::Values(FixtureCase{"a_h264_aac.ts", 1, false},
                                           FixtureCase{"b_mpeg2_mp2.ts", 2, false},
                                           FixtureCase{"c_two_programs.ts", 10, false, true},
                                           FixtureCase{"d_hevc_dovi.ts", 120, true}),
                         [](const ::testing::TestParamInfo<FixtureCase>& info) {
                             // Test names are the file name up to the first dot, so
                             // "a_h264_aac.ts" becomes "a_h264_aac", which is valid as a gtest
                             // name.
                             const std::string file = info.param.file;
                             return file.substr(0, file.find('.'));
                         });

// Shares one encrypted synthetic stream across tests; clear_packets_ keeps the source packet by
// packet, so tests can build expected outputs by slicing it.
class DecryptingStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The later tests rely on this layout: packets 0 and 1 are the first PAT and PMT, and
        // packets 2 to 13 are the first group's elementary-stream packets.
        clear_packets_ = dec::ClearPackets(3, 12);
        clear_ = tsb::Join(clear_packets_);
        encrypted_ = enc::Encrypt(clear_);
        const std::vector<ZPR_UInt16> added = dec::AddedPids(clear_, encrypted_);
        // With default Options no rights-URL table is inserted, so exactly one new PID must
        // appear, and it is the KSM PID.
        ASSERT_EQ(added.size(), 1u);
        ksm_pid_ = added[0];
    }

    // Indexes of the packets of the encrypted stream on the KSM PID.
    std::vector<std::size_t> KsmPackets(const Bytes& stream) const {
        // The indexes refer to 188-byte packets, so index times 188 is the packet's byte offset,
        // which is how the KSM-damage lambda finds its packet.
        std::vector<std::size_t> at;
        const auto packets = tsb::Split(stream);
        for (std::size_t i = 0; i < packets.size(); ++i) {
            if (packets[i].pid() == ksm_pid_) at.push_back(i);
        }
        return at;
    }

    // Drops the packets at the given indexes and keeps the rest in order, without touching their
    // continuity counters. The lookup is linear per packet, which is enough for the one or two
    // indexes the tests pass.
    static Bytes WithoutPackets(const Bytes& stream, const std::vector<std::size_t>& drop) {
        Bytes out;
        const auto packets = tsb::Split(stream);
        for (std::size_t i = 0; i < packets.size(); ++i) {
            if (std::find(drop.begin(), drop.end(), i) == drop.end()) {
                out.insert(out.end(), packets[i].bytes.begin(), packets[i].bytes.end());
            }
        }
        return out;
    }

    std::vector<Bytes> clear_packets_;
    Bytes clear_;
    Bytes encrypted_;
    // Stays 0 until SetUp has found the added PID.
    ZPR_UInt16 ksm_pid_ = 0;
};

// Creation succeeds in every case; the key problem only surfaces as the result that ends the read.
TEST_F(DecryptingStreamTest, KeyProblemsEndTheRead) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, enc::Key>> keys;
        ZPR_Result end;
    };
    // The last two cases name content ids that are not the stream's, so no key is found. This
    // includes the service form of the stream's own id, which shows the lookup is by exact id.
    const Case cases[] = {
        {"right key", {{enc::kContentId, enc::kDrmKey}}, ZPR_ERROR_END_OF_STREAM},
        {"wrong key", {{enc::kContentId, kOtherKey}}, QEL_ERROR_MAC_MISMATCH},
        {"no key for the content id", {{"cid:marlin#Pstream.two@00003039", enc::kDrmKey}}, QEL_ERROR_NO_KEY},
        {"key under the service form of the id", {{"cid:marlin#Sstream.one@00003039", enc::kDrmKey}},
         QEL_ERROR_NO_KEY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Keys is built from the (content id, key) pairs of the case only.
        Keys keys(c.keys);
        const dec::Decrypted d = dec::Decrypt(encrypted_, keys);
        ASSERT_EQ(d.created, 0);
        EXPECT_EQ(d.end, c.end);
    }
}

// Each protection option must still decrypt with default Keys. The parity checks show
// single_key_layer never produces odd packets, while the other modes rotate once.
TEST_F(DecryptingStreamTest, EveryWayOfProtectingDecrypts) {
    struct Case {
        const char* name;
        enc::Options options;
    };
    // Cases start from default Options, and only the named field is changed for each.
    std::vector<Case> cases(5);
    cases[0].name = "defaults";
    cases[1].name = "single key layer";
    cases[1].options.single_key_layer = 1;
    cases[2].name = "fixed IV";
    cases[2].options.iv = enc::Key{0xA5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    cases[3].name = "PUSI packets left clear";
    cases[3].options.skip_pusi = 1;
    cases[4].name = "access criteria";
    cases[4].options.access_criteria = {0x00, 0x02, 0x10, 0x01, 0x07, 0x11, 0x00};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.options.crypto_period = 1;  // the third group's PCR (1.5 s) rotates the keys
        const Bytes encrypted = enc::Encrypt(clear_, c.options);
        ASSERT_GT(dec::CountScrambled(encrypted), 0u);
        // Indexed by tsc, a two-bit field, so indexes 0 to 3 cover every packet.
        bool parity_seen[4] = {};
        for (const tsb::Packet& p : tsb::Split(encrypted)) parity_seen[p.tsc()] = true;
        EXPECT_TRUE(parity_seen[2]);
        // Odd packets appear only when keys rotate, and in single-key-layer mode they never do.
        EXPECT_EQ(parity_seen[3], c.options.single_key_layer == 0);
        Keys keys;
        const dec::Decrypted d = dec::Decrypt(encrypted, keys);
        EXPECT_EQ(d.end, ZPR_ERROR_END_OF_STREAM);
        dec::ExpectSameAsSource(clear_, d.bytes);
    }
}

TEST_F(DecryptingStreamTest, OutputDoesNotDependOnTheReadSize) {
    Keys keys;
    // Read sizes of 1 MiB, 1 byte and 1000 bytes are used. 1000 is not a multiple of 188, so reads
    // end inside packets.
    const dec::Decrypted whole = dec::Decrypt(encrypted_, keys, false, 1 << 20);
    const dec::Decrypted bytewise = dec::Decrypt(encrypted_, keys, false, 1);
    const dec::Decrypted odd = dec::Decrypt(encrypted_, keys, false, 1000);
    EXPECT_EQ(bytewise.end, ZPR_ERROR_END_OF_STREAM);
    EXPECT_EQ(whole.bytes, bytewise.bytes);
    EXPECT_EQ(whole.bytes, odd.bytes);
    dec::ExpectSameAsSource(clear_, whole.bytes);
}

// Unlike the encrypting stream, which refuses an empty source at creation, the decrypting stream
// is created and reports the end on its first Read.
TEST_F(DecryptingStreamTest, EmptySourceEndsAtTheFirstRead) {
    Keys keys;
    tsb::Source source(Bytes{});
    ZPR_Ref<ZPR_InputStream> stream;
    // The null third argument means no rights-URL callback.
    ASSERT_EQ(QEL_BbtsDecryptingInputStream_Create(source.get(), *keys.crypto(), nullptr, stream.out()), 0);
    // The loop reads twice to show the end is reported again, and got starts at 7 to prove Read
    // clears it to 0.
    for (int i = 0; i < 2; ++i) {
        ZPR_UInt8 buffer[188];
        ZPR_Size got = 7;
        EXPECT_EQ(stream->Read(buffer, sizeof(buffer), &got), ZPR_ERROR_END_OF_STREAM);
        EXPECT_EQ(got, 0u);
    }
}

// The decrypting stream exposes the stream-filter and ref-counted faces but no DRM resetter, so
// ResetDrm through it answers NOT_SUPPORTED.
TEST_F(DecryptingStreamTest, FacesAndStreamOperations) {
    Keys keys;
    tsb::Source source(encrypted_);
    ZPR_Ref<ZPR_InputStream> stream;
    ASSERT_EQ(QEL_BbtsDecryptingInputStream_Create(source.get(), *keys.crypto(), nullptr, stream.out()), 0);
    EXPECT_NE(ZPR_GetInterface<QEL_StreamFilter>(stream.get()), nullptr);
    EXPECT_NE(ZPR_GetInterface<ZPR_RefCounted>(stream.get()), nullptr);
    EXPECT_EQ(ZPR_GetInterface<QEL_DrmResetter>(stream.get()), nullptr);
    EXPECT_EQ(QEL_DrmResetter_ResetDrm(stream.get(), enc::kContentId, enc::kDrmKey.data()), ZPR_ERROR_NOT_SUPPORTED);
    // Ids {1,1} and {5,1} give back the stream itself. The same id with version 2 is not matched.
    const ZPR_InterfaceId base{1, 1}, input{5, 1}, wrong_version{5, 2};
    EXPECT_EQ(stream->GetInterface(&base), stream.get());
    EXPECT_EQ(stream->GetInterface(&input), stream.get());
    EXPECT_EQ(stream->GetInterface(&wrong_version), nullptr);
    ZPR_UInt64 value = 5;
    // The stream cannot seek, and Tell, GetSize and GetAvailable succeed while reporting 0.
    EXPECT_EQ(stream->Seek(0), ZPR_FAILURE);
    EXPECT_EQ(stream->Tell(&value), 0);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(stream->GetSize(&value), 0);
    EXPECT_EQ(stream->GetAvailable(&value), 0);
}

TEST_F(DecryptingStreamTest, ScrambledPacketsBeforeTheFirstKsmAreDropped) {
    // Without the first KSM, the first group's scrambled packets have no key.
    const std::vector<std::size_t> ksm_packets = KsmPackets(encrypted_);
    // At least three KSMs are needed: one is removed, and later groups still need theirs to
    // decrypt.
    ASSERT_GE(ksm_packets.size(), 3u);
    // Only the first KSM is removed, so the first PAT and PMT still pass while the second group's
    // KSM is the first key source.
    const Bytes late_ksm = WithoutPackets(encrypted_, {ksm_packets[0]});
    Keys keys;
    const dec::Decrypted d = dec::Decrypt(late_ksm, keys);
    EXPECT_EQ(d.end, ZPR_ERROR_END_OF_STREAM);
    // Expected: the source without the first group's elementary-stream packets.
    std::vector<Bytes> expected_packets(clear_packets_.begin(), clear_packets_.begin() + 2);
    expected_packets.insert(expected_packets.end(), clear_packets_.begin() + 14, clear_packets_.end());
    dec::ExpectSameAsSource(tsb::Join(expected_packets), d.bytes);
}

TEST_F(DecryptingStreamTest, ScrambledPacketsBeforeThePmtPassUnchanged) {
    // Copies the first scrambled packet of the protected stream and prepends it, so it arrives
    // before any PAT or PMT.
    auto packets = tsb::Split(encrypted_);
    const auto scrambled = std::find_if(packets.begin(), packets.end(), [](const tsb::Packet& p) { return p.tsc() != 0; });
    ASSERT_NE(scrambled, packets.end());
    const Bytes early = scrambled->bytes;
    Bytes input = early;
    input.insert(input.end(), encrypted_.begin(), encrypted_.end());
    Keys keys;
    const dec::Decrypted d = dec::Decrypt(input, keys);
    // The prepended packet must come back byte for byte, and the remainder must be the normal
    // decryption.
    ASSERT_GE(d.bytes.size(), 188u);
    EXPECT_EQ(Bytes(d.bytes.begin(), d.bytes.begin() + 188), early);
    dec::ExpectSameAsSource(clear_, Bytes(d.bytes.begin() + 188, d.bytes.end()));
}

TEST_F(DecryptingStreamTest, DamagedKsmsAreSkipped) {
    const std::vector<std::size_t> ksm_packets = KsmPackets(encrypted_);
    ASSERT_GE(ksm_packets.size(), 2u);
    // Takes the stream by value, so each call edits a copy and calls can be nested to damage two
    // KSMs. It assumes the KSM packet has no adaptation field and pointer_field 0, so the section
    // starts at byte 5. The size is the 3-byte header plus the 12-bit section_length: a
    // section_length of 64 gives 67 bytes, and the flipped byte is packet[5 + 66].
    const auto with_ksm_changed = [&](std::size_t index, bool change_table_id, Bytes stream) {
        ZPR_UInt8* packet = stream.data() + ksm_packets[index] * 188;
        const ZPR_UInt8* section = packet + 5;  // after the header and pointer_field 0
        const std::size_t section_size = 3 + (((section[1] & 0x0F) << 8) | section[2]);
        packet[5 + section_size - 1] ^= 0x01;  // last MAC byte
        // Flipping the low bit of table_id swaps 0x80 and 0x81, so the damaged KSM claims the
        // other parity.
        if (change_table_id) packet[5] ^= 0x01;
        return stream;
    };
    // Once a KSM verified, a later one whose MAC fails is a damaged repetition, whatever its
    // table_id: skipped, the keys in force kept.
    Keys keys;
    // The second KSM is damaged in both runs; whether or not its table_id changed, the keys from
    // the first KSM must keep decrypting.
    for (const bool change_table_id : {false, true}) {
        SCOPED_TRACE(change_table_id);
        const dec::Decrypted d = dec::Decrypt(with_ksm_changed(1, change_table_id, encrypted_), keys);
        EXPECT_EQ(d.end, ZPR_ERROR_END_OF_STREAM);
        dec::ExpectSameAsSource(clear_, d.bytes);
    }

    // The first KSM failing while the next one verifies came damaged: the scrambled packets between
    // the two are dropped. Two failing alike end the run, as a wrong key does; two damaged
    // differently are damage, and the next KSM that verifies serves.
    const dec::Decrypted first = dec::Decrypt(with_ksm_changed(0, true, encrypted_), keys);
    EXPECT_EQ(first.end, ZPR_ERROR_END_OF_STREAM);
    std::vector<Bytes> expected_packets(clear_packets_.begin(), clear_packets_.begin() + 2);
    expected_packets.insert(expected_packets.end(), clear_packets_.begin() + 14, clear_packets_.end());
    dec::ExpectSameAsSource(tsb::Join(expected_packets), first.bytes);
    // Both KSMs damaged alike keep their table_ids, so their failures look like a wrong key and
    // the read ends with MAC_MISMATCH.
    const Bytes first_two = with_ksm_changed(1, false, with_ksm_changed(0, false, encrypted_));
    EXPECT_EQ(dec::Decrypt(first_two, keys).end, QEL_ERROR_MAC_MISMATCH);
    // With one table_id changed, the two failures differ, so they count as damage and the third
    // KSM restores decryption.
    const Bytes first_two_unlike = with_ksm_changed(1, false, with_ksm_changed(0, true, encrypted_));
    EXPECT_EQ(dec::Decrypt(first_two_unlike, keys).end, ZPR_ERROR_END_OF_STREAM);
}

TEST_F(DecryptingStreamTest, ANewContentIdStartsOverWithTheNextKsm) {
    // Two protected streams one after the other: both first KSMs have table_id 0x80, but the second
    // belongs to another content id and must be processed.
    enc::Options second;
    second.content_id = "cid:marlin#Pstream.two@00000002";
    second.drm_key = kOtherKey;
    // The second stream uses its own content id and kOtherKey; Keys must hold both pairs to
    // decrypt the join.
    const Bytes encrypted_two = enc::Encrypt(clear_, second);
    Bytes joined = encrypted_;
    joined.insert(joined.end(), encrypted_two.begin(), encrypted_two.end());

    Keys keys({{enc::kContentId, enc::kDrmKey}, {second.content_id, kOtherKey}});
    const dec::Decrypted d = dec::Decrypt(joined, keys);
    EXPECT_EQ(d.end, ZPR_ERROR_END_OF_STREAM);
    // Both halves decrypt to the same clear source, so the expected output is that source twice.
    Bytes expected = clear_;
    expected.insert(expected.end(), clear_.begin(), clear_.end());
    dec::ExpectSameAsSource(expected, d.bytes);
}

TEST_F(DecryptingStreamTest, AClearStreamKeepsItsCat) {
    std::vector<Bytes> packets = dec::ClearPackets(2, 4);
    std::uint8_t cat_cc = 0;
    // A CAT holding one CA descriptor of another system (section_length 15).
    Bytes cat = {0x01, 0xB0, 0x0F, 0xFF, 0xFF, 0xC1, 0x00, 0x00, 0x09, 0x04, 0x0B, 0x00, 0xE0, 0x50};
    // The CRC is computed over the section so far and appended most significant byte first, so a
    // CRC check over the whole section gives 0.
    const std::uint32_t crc = tsb::Crc32(cat.data(), cat.size());
    for (int shift = 24; shift >= 0; shift -= 8) cat.push_back(static_cast<ZPR_UInt8>(crc >> shift));
    // PID 1 is the CAT PID; the counter starts at 0 for this PID.
    const std::vector<Bytes> cat_packets = tsb::Packetize(1, cat, &cat_cc);
    std::vector<Bytes> with_cat = packets;
    // The CAT goes in after the first packet of the clear stream; nothing here is encrypted.
    with_cat.insert(with_cat.begin() + 1, cat_packets.begin(), cat_packets.end());
    Keys keys;
    const dec::Decrypted d = dec::Decrypt(tsb::Join(with_cat), keys);
    EXPECT_EQ(d.end, ZPR_ERROR_END_OF_STREAM);
    // PID 1 is added to the PIDs compared without continuity counter and priority, since the
    // decrypting stream writes the CAT again.
    dec::ExpectSameAsSource(tsb::Join(with_cat), d.bytes, {0, dec::kPmtPid, 1});
}

TEST_F(DecryptingStreamTest, AProgrammeWithoutPcrKeepsNullPacketsAsTheyAre) {
    std::uint8_t pat_cc = 0, pmt_cc = 0, es_cc = 0;
    // The PMT gives 0x1FFF as PCR PID, so the programme carries no PCR.
    std::vector<Bytes> packets = tsb::Packetize(0, tsb::PatSection({{1, dec::kPmtPid}}), &pat_cc);
    for (const Bytes& p : tsb::Packetize(dec::kPmtPid, tsb::PmtSection(1, 0x1FFF, {{0x1B, dec::kVideoPid}}), &pmt_cc))
        packets.push_back(p);
    for (int i = 0; i < 6; ++i) {
        tsb::EsOptions o;
        o.seed = static_cast<std::uint8_t>(i);
        // es_cc advances only for video packets; every null packet carries counter 0.
        packets.push_back(tsb::EsPacket(dec::kVideoPid, es_cc++, o));
        // A null packet whose scrambling bits are set: it is nobody's to decrypt.
        Bytes null_packet = tsb::EsPacket(0x1FFF, 0, o);
        // Setting both scrambling bits gives the null packet tsc 3, so decrypting it would be
        // wrong: it must come back exactly as written.
        null_packet[3] |= 0xC0;
        packets.push_back(null_packet);
    }
    const Bytes clear = tsb::Join(packets);
    const Bytes encrypted = enc::Encrypt(clear);
    Keys keys;
    const dec::Decrypted d = dec::Decrypt(encrypted, keys);
    EXPECT_EQ(d.end, ZPR_ERROR_END_OF_STREAM);
    dec::ExpectSameAsSource(clear, d.bytes);
}

TEST_F(DecryptingStreamTest, KsmPidSharedWithMediaIsRefused) {
    // A PMT whose Marlin CA descriptor names the video PID as KSM PID.
    const Bytes marlin = {0x09, 0x0C, 0x4A, 0xF4, 0xE1, 0x00, 0x01, 0x03, 'o', 'n', 'e', 0x03, 0x01, 0x01};
    // The descriptor goes in as the PMT's programme info, so the stream signals a KSM PID that
    // clashes with media.
    const Bytes input = tsb::Join(dec::ClearPackets(1, 4, marlin));
    Keys keys;
    const dec::Decrypted d = dec::Decrypt(input, keys);
    // The clash is found only once reading reaches the PMT: creation succeeds and the read ends
    // with INVALID_FORMAT.
    ASSERT_EQ(d.created, 0);
    EXPECT_EQ(d.end, ZPR_ERROR_INVALID_FORMAT);
}

TEST_F(DecryptingStreamTest, RightsUrlsAreReportedOncePerTableAndNeverOutput) {
    enc::Options options;
    options.rights_issuer_url = "https://ri.example/a";
    options.silent_rights_url = "https://ri.example/silent";
    // A rights issuer URL and a silent URL are set, but no preview URL, so the third entry of each
    // report is empty.
    const Bytes encrypted = enc::Encrypt(clear_, options);
    Keys keys;
    const dec::Decrypted with_callback = dec::Decrypt(encrypted, keys, true);
    EXPECT_EQ(with_callback.end, ZPR_ERROR_END_OF_STREAM);
    // The synthetic stream has three groups, hence three PMTs and three reports.
    ASSERT_EQ(with_callback.urls.size(), 3u);  // one per PMT
    EXPECT_EQ(with_callback.urls[0], (dec::Urls{"https://ri.example/a", "https://ri.example/silent", ""}));
    dec::ExpectSameAsSource(clear_, with_callback.bytes);

    // The URL tables are consumed whether or not a callback is set, so the output bytes do not
    // depend on it.
    const dec::Decrypted without = dec::Decrypt(encrypted, keys, false);
    EXPECT_EQ(without.bytes, with_callback.bytes);
}

}  // namespace
