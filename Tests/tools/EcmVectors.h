#pragma once
// ECMs (KSM bytes) computed independently (Python: hmac/hashlib HMAC-SHA1 and SHA-1,
// `cryptography` AES-128) and the keys they were made with; shared by the tests of the programs
// that write and read ECMs.

#include <string>

namespace ecm_vectors {

const std::string kDrmKey = "000102030405060708090a0b0c0d0e0f";
const std::string kCw = "101112131415161718191a1b1c1d1e1f";
const std::string kNextCw = "202122232425262728292a2b2c2d2e2f";

// BBTS programme ECM: DRM key 00..0f, cw 10..1f, next cw 20..2f, extension 1, even, 120 s.
const std::string kProgrammeEcm =
    "10eaf1001000000000000000000000000000000000000000000000000000000000000000001047c1aba838308769d0faa031f93175a9"
    "3562ecbcf9cbcbedd12a12ed896a847d070000000001792a469bf10d506704b58b4e";
// The same as a service ECM.
const std::string kServiceEcm =
    "10e9f1001000000000000000000000000000000000000000000000000000000000000000001047c1aba838308769d0faa031f93175a9"
    "3562ecbcf9cbcbedd12a12ed896a847d07000000016940170324dc78e6fc29df23";
// The programme ECM with the odd key current.
const std::string kOddEcm =
    "10eaf9001000000000000000000000000000000000000000000000000000000000000000001047c1aba838308769d0faa031f93175a9"
    "3562ecbcf9cbcbedd12a12ed896a847d070000000001e8a4ba1352cfc5e3e3551328";
// DVB-CSA service ECM: the DRM key itself wraps the control words 10..17 and 20..27, zero-padded
// to 16 bytes.
const std::string kCsaEcm =
    "10e90200108de6d8c0dd5bcc98df463acae0f52a7503ede1ed5be344c2dba53a7089c661b9070000000182d6f399f3f27b681f404315";
// The programme ECM with the criteria 01:FF and 0A:0102 after the key_lifetime byte.
const std::string kTwoCriteriaEcm =
    "11eaf1001000000000000000000000000000000000000000000000000000000000000000001047c1aba838308769d0faa031f93175a9"
    "3562ecbcf9cbcbedd12a12ed896a847d0700020101ff0a02010200000000012a8451c8079ad2cb9c79f8ff";

}  // namespace ecm_vectors
