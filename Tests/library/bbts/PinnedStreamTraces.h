#pragma once
// Traces of the encrypting stream and of the decrypting stream over its output, recorded from the
// stream filters before their per-packet path was reworked for speed. Each is the SHA-1 that
// EncryptingInputStreamTest's ReadTrace makes of a run's Reads (bytes, count, result, rights-URL
// reports so far), per fixture of this directory and per setting of PinnedSettingsList().
// Re-recorded for fixtures whose own CAT meets rights URLs (one CAT on PID 1 carries both).
// The decrypting traces of the scan fixtures, whose own KSM was made under a key the tests do not
// give, re-recorded when one failing KSM stopped ending the run (the next KSM decides).
// The decrypting traces of runs that meet rights URLs, re-recorded when decrypted packets came to
// wait for the next PCR, and again when they came to wait for the next PES start that decrypts:
// the same bytes, with the URLs reported at another Read.

#include <array>

struct PinnedCase {
    // A file of Tests/data, or "damaged" for DamagedStream(), whose traces were recorded again when
    // damaged packets came to be skipped instead of ending the run.
    const char* file;
    std::array<const char*, 4> encrypted;
    std::array<const char*, 4> decrypted;
};

inline constexpr PinnedCase kPinnedCases[] = {
    {"a_h264_aac.ts",
     {"b690aaf9eec66dc498e840338d9f4ff980a59be8", "b3a7d35369417fc1e91701796ae21a7393f6b446", "94138a06fa5dc09ac67f767aa063784e9958dc3f", "bb55dd3af1a4e47361270a69193908903ac8f3a7"},
     {"aceb9fc0bd13ef74f22b44ea31a9c0c9e8dfaa34", "f1a3613240ae21dbe48dba800bb1917f5553ec83", "5bd9552cbb591f3b1bd5e3176a579c96b07d2e36", "57b354eae9272358e9ae8016fe6e947304b1ce1d"}},
    {"b_mpeg2_mp2.ts",
     {"8214b301254737b36c764611ff3e806dec34a0ad", "c0ae0ad5d67cee16c7a41686f7ac661d3d0c7ae0", "b3a3d032670479c7217961268d5aa680862c27b2", "c5abfa4fc8fdeecb1c2ef0bbb4cbc0d10a8a7610"},
     {"acef22583ab39171bc81dc8ab2fbf309ec684d69", "d458875408270e0ef720f2445b252adcaeeed83b", "862618431e4aa343318222cfc2f6e6636d93f845", "8819d1477dce75a0be2dd4882e893dafaa8efb97"}},
    {"c_two_programs.ts",
     {"6780595b0c06eb67e361e9338350d5d83aa20a17", "1854aa023e2a25bde8d138730b929369d8821a2c", "d66b788af33d33d0a63686823d54a9a55963ffb9", "cd8e74f482f8b3dfeba2eb2ff5a44cc0ea8e884b"},
     {"55300e3b73f45c2ba7d40640a24c9f4ece32364c", "537469ac0fb7d1a82b600d8d82a0accb7dd91664", "896c38aefc7df9ce29fca90cd7dbdd092e8900ff", "ac75f8e5478b04cb113c83587676c36bcc385de4"}},
    {"d_hevc_dovi.ts",
     {"77ddb2b8279907cff78692506a31dd5444fbb17d", "5504da333e35ea157c933c9dd108cfa06ea4a1d7", "537ed9369d441a75fd9c29677f740e6d60fbc32f", "c8e25223b1a22b8c77ec13dffbb90599d78c79dd"},
     {"108850625fffb2b2178e1c0065e4d1aedc94506b", "a3231c97e7918b9cc13b58bd6cad7be94bf0b30b", "6587073d4cc07d03e036db8dc43b85222c19440e", "d7783ceedd7cd2f672473108f172b6ac05122fd7"}},
    {"scan_bbts_urls.ts",
     {"c068ecd921365f233dcfcfb2e2b525cdd4187a5f", "3ad561b13497bcda6ab8c7dbdd3afccaf958fd45", "8df48bdbd158a536983287c515a72c7f650bc481", "8bc703e05519f911401f3a33da0e7e17c47120e8"},
     {"08a7eaa88506a2b3492bcad2c4d849cc0e755ff2", "e44494b280a9c8fe321edc8c73de0d3f491a4d4a", "b8818d864aaab46229defd539d7efbfd10dbcdae", "2eb6264d62b824d1c8a6a566ad1293aab1ec055d"}},
    {"scan_cat_first.ts",
     {"7ed6dfd33032ad35a5430d2fc5149929b0d24828", "d6ba07555a4e28b8a037f7428015b6bf58701ac1", "072545c0187f35638e9fcf13d509be3c94791e3d", "6cbca317c5511eba1f1a9df5fe661b23306d6ec8"},
     {"7fd472ec7c0d7230f25c2bae96717d383d352364", "ab63a54f413944edad0acace895653efd050983d", "62acaeb3f0c78de3c22dbc5b34250097fb23a3b5", "5ffc09d7320e95afc8cd7452c4a95e4bb38583df"}},
    {"scan_dolby_vision.ts",
     {"328e47141e65f688593c08926f47e2fb53212317", "526f0233e6c49bad93884d42794ebfd6bd02ed23", "b936e620765ac593fdd6ad47f262f6b00b031480", "7b94866281a10e007b683e95d5a84fbe31723dfa"},
     {"e0546b4c34368384b3bbbfcb057b3b0b010098e6", "ee52f18e697c1815424dae4ee28c42708b66a35c", "e0546b4c34368384b3bbbfcb057b3b0b010098e6", "5eee5f30a78f24996ad56195959c1ae4c56dda54"}},
    {"scan_dvb_csa.ts",
     {"8bed44c778b4fa290b6afb18186e6b17c2973013", "c94ee7d8c79c65ca0cd11c635711790bd900dc20", "e01721566af47d55885a15ae84087d3e3eadfc7d", "1d0b2cfb99c79254a89ee8fa4227ab99368c4af8"},
     {"9abdc1a009abe6a65ceaef00cfc86256ccfc2539", "5658a972d5eb4c87235b2754fd1c7321605c0fb8", "07a6226cde2e0865616b872f7a4707e38db49dce", "e187d549a5b8ed2fb179b18206175477c83ba80e"}},
    {"scan_late_cat.ts",
     {"c23d0f322b6e07831dce5284f2bb75ce3cfc1dd6", "0d8bdbe9aeb3798849c85d3f4789f42e2a08f15d", "d6c0e752b226c3516a2679adabc0e31ce0dd1400", "4a382e171138ceb0fd3654d38d17a7ffa147453d"},
     {"d3218f925b4054e4020c9f624fa2bd3ba3fa7cb9", "05e0dae18fab6f28d9a46774d72d4c6825c4742e", "70b91f87226228924d1cf9548840267d12504207", "2c8e0934db2c2b2ac91ca965dc18ec50ea666cfc"}},
    {"scan_nul_texts.ts",
     {"3c0294b83896c3466f65acb89c21f7fb066ee03a", "6b7b0c328e9c612089bd139c6a8f8e1b53bea9f8", "0691a2fea87a3276a8bea29c3babd61d186e0904", "83d7b880266f722954077e867b43959d1150ab69"},
     {"7fd472ec7c0d7230f25c2bae96717d383d352364", "7297fc26640d6c3ff09a476daf2550990bc11d07", "62acaeb3f0c78de3c22dbc5b34250097fb23a3b5", "5ffc09d7320e95afc8cd7452c4a95e4bb38583df"}},
    {"scan_other_ca.ts",
     {"f65aa96f270db937cd456578ca384b2ffee7571b", "9c9a68fcba66d6ce502850b015fc6a74294825d9", "4309141027225bd3f8a1aa00b4b0deeb93ca4a59", "cf486d3da3dbc7a7c158df5128623b899c032a02"},
     {"2d37a33198bcc4c7d23b2c6557a039c98542051b", "d5236ceb5b3ecf810f9d7e10d69b2182af893339", "2d37a33198bcc4c7d23b2c6557a039c98542051b", "c47e461e2ba341522e9cf3287d8fb907f6689dcc"}},
    {"scan_pmt_on_pid0.ts",
     {"dc6d44ffb24e2adc5a9ba80d56d0ef06348ba7a1", "9f01695c7cebbd04643c5c9b71f5593d7c0440a8", "515be5ce32c9aaee0043c8515649a9f44f1cd80d", "ad08c6ff9cd78d26a883a5460fbb972dd87ba4b4"},
     {"a2f27f6235cf05bcd2d56e8e0696f3f0af1a0af0", "b5216a5202df2f1067dbdbde7acba0be838eb245", "a2f27f6235cf05bcd2d56e8e0696f3f0af1a0af0", "0b85e6cb913e6c14dfbacd0b5952f8c97159df26"}},
    {"scan_short_ksm.ts",
     {"e5655ec14b22806504bab09566b9703c8b4ad09a", "19b4bf6821c2d892e8e5572b42f870b3ddc932c7", "092814b00487ff059a5793f86ec70e17d3ddb928", "fab6854af9865d0686d81af9984ed4decf8c44b7"},
     {"b0e885034bf21b087f31204716a7b251ffeeb067", "01ea7bc06fd29ee67f94f04e97c54a6a6585c0e7", "d72f27421798c05f6b9558cdcce4a9681eb3c50d", "e50c5a2cb0a8b987349e7aafd7cde32f292d8cee"}},
    {"scan_urls_on_pid1.ts",
     {"151b9b2e609bb5a52b3efccf0a848b3133989246", "f41fcd8347025cad2115739bb135e3bd2c766d3d", "0109b45c23546a5e12e661ddec2e6dbc58ecf249", "2e5df76d7bbee6a278f0c872095a218ba8d37a7a"},
     {"b0e885034bf21b087f31204716a7b251ffeeb067", "fcf21737d8fd09be4ff54be48dd206865c3a253d", "d72f27421798c05f6b9558cdcce4a9681eb3c50d", "e50c5a2cb0a8b987349e7aafd7cde32f292d8cee"}},
    {"damaged",
     {"8ab7938293f3b03cea6660d15146b7b7cb58d25e", "3b5ee869c607f7b6f107929a133277a13e099baa", "f17fb3194f91052463e27ee0ba576f14b0ed2ae2", "2161b985b5f553b7ddf7a7ff446c24be1a30d9df"},
     {"3e6d2d3b972420545b6c17676d7cdfca892cd630", "3847e9716f513325c17a47727cdc04781e115eb9", "83b1a6ab27caf3e7c226ea7241ad059b37729d33", "635d7975d8f9f99f3c9c2fc61503b9710047845f"}},
};
