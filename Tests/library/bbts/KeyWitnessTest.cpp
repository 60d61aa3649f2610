// The key decision on its own: packets noted with the key they were decrypted with, PES starts that
// decrypt or not, signs of lost packets; what goes out and what is dropped. Keys 1, 2, 3, 4 follow
// on (each announced after the one before), even and odd in turn; key 9 follows on from none.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "QelKeyWitness.h"

namespace {

constexpr ZPR_UInt8 kEven = 2;
constexpr ZPR_UInt8 kOdd = 3;

ZPR_UInt32 NextKey(const void*, ZPR_UInt32 id) { return id >= 1 && id < 4 ? id + 1 : 0; }
ZPR_UInt8 ParityOf(ZPR_UInt32 key) { return key == 9 ? kEven : (key % 2 == 1 ? kEven : kOdd); }

// One step of a case, as a word: "1" a packet of key 1 (PID 256), "1a" of key 1 on PID 257, "S1"
// a start of key 1 that decrypts under it, "F1" a start of key 1 that decrypts under no key,
// "T1>9" a start that decrypts only under key 9, taken in place of key 1, "L256" a packet of PID
// 256 (not noted) whose counter skipped, "l256" one whose counter skipped one packet, "E" the end
// of the input.
struct Case {
    const char* name;
    std::vector<std::string> steps;
    // Per packet noted, in order: 'o' out, 'd' dropped as damaged, 'x' dropped for want of a key,
    // '.' still waiting.
    std::string expected;
};

class WitnessRun {
public:
    explicit WitnessRun(const std::vector<std::string>& steps) {
        last_seen_.assign(0x2000, 0);
        for (const std::string& step : steps) Do(step);
    }

    std::string Outcome() {
        std::string out(notes_.size(), '.');
        const ZPR_UInt64 decided = witness_.DecidedEnd(position_);
        for (std::size_t i = 0; i < notes_.size(); ++i) {
            if (notes_[i] < decided) out[i] = 'o';
        }
        for (const QEL_BbtsKeyWitness::Dropped& d : dropped_) {
            const auto at = std::find(notes_.begin(), notes_.end(), d.position) - notes_.begin();
            out[static_cast<std::size_t>(at)] = d.damaged ? 'd' : 'x';
        }
        return out;
    }

private:
    QEL_BbtsKeyWitness::Keys KeysNow() {
        return {nullptr, &NextKey, {in_force_[0], in_force_[1]}, last_seen_.data()};
    }

    void Do(const std::string& step) {
        if (step == "E") {
            witness_.DecideAll(KeysNow());
        } else if (step[0] == 'L' || step[0] == 'l') {
            const auto pid = static_cast<ZPR_UInt16>(std::stoi(step.substr(1)));
            ++seq_;
            witness_.NoteSign(pid, last_seen_[pid], seq_, step[0] == 'l');
            last_seen_[pid] = seq_;
        } else {
            const bool start = step[0] == 'S' || step[0] == 'F' || step[0] == 'T';
            std::string rest = start ? step.substr(1) : step;
            ZPR_UInt16 pid = 256;
            if (rest.back() == 'a') {
                pid = 257;
                rest.pop_back();
            }
            const auto arrow = rest.find('>');
            const auto key = static_cast<ZPR_UInt32>(std::stoul(rest.substr(0, arrow)));
            const ZPR_UInt32 taken = arrow == std::string::npos ? 0 : static_cast<ZPR_UInt32>(std::stoul(rest.substr(arrow + 1)));
            ++seq_;
            last_seen_[pid] = seq_;
            notes_.push_back(position_);
            const std::size_t note = witness_.Note(position_, seq_, pid, key, ParityOf(key));
            position_ += 188;
            if (step[0] == 'S') witness_.OnGoodStart(note, KeysNow());
            if (step[0] == 'F') witness_.OnFailingStart(note, KeysNow());
            if (step[0] == 'T') witness_.OnTakenStart(note, key, taken, KeysNow());
        }
        auto& dropped = witness_.DroppedPackets();
        dropped_.insert(dropped_.end(), dropped.begin(), dropped.end());
        dropped.clear();
    }

    QEL_BbtsKeyWitness witness_;
    std::vector<ZPR_UInt64> last_seen_;
    std::vector<ZPR_UInt64> notes_;
    std::vector<QEL_BbtsKeyWitness::Dropped> dropped_;
    ZPR_UInt32 in_force_[2] = {1, 2};
    ZPR_UInt64 position_ = 0;
    ZPR_UInt64 seq_ = 0;
};

class KeyWitnessTest : public ::testing::TestWithParam<Case> {};

TEST_P(KeyWitnessTest, DecidesAsTheStartsShow) {
    const Case& c = GetParam();
    WitnessRun run(c.steps);
    EXPECT_EQ(run.Outcome(), c.expected);
}

const Case kCases[] = {
    {"packets wait for a start of their key", {"S1", "1", "1a", "1"}, "o..."},
    {"a start of their key lets them go", {"S1", "1", "1a", "S1"}, "oooo"},
    {"a start of the key announced after theirs lets them go", {"S1", "1", "1", "2", "S2"}, "ooooo"},
    {"a crypto period of one packet", {"S1", "1", "2", "S3"}, "oooo"},
    {"a lone packet of the next key before a start of theirs came damaged", {"S1", "1", "2", "1", "S1"}, "oodoo"},
    {"a start that decrypts under no key, then one that does", {"S1", "1", "F1", "1a", "S1"}, "oodoo"},
    {"two such starts drop their parity's packets since the last start that decrypted",
     {"S1", "1", "F1", "1a", "F1"},
     "oxxxx"},
    {"a start that takes another key drops what the left key decrypted", {"S1", "1", "1a", "T1>9", "E"}, "oxxo"},
    {"counters that skip place the break after the packets before it",
     {"S1", "1", "1a", "L256", "L257", "T1>9"},
     "oooo"},
    {"a packet whose PID follows on after the break lay after it", {"S1", "1", "1a", "T1>9", "9a", "S9"}, "oxxooo"},
    {"two breaks with no start between enclose a stretch of another period",
     {"S1", "1", "L256", "1a", "1a", "L257", "1", "S1"},
     "ooxxoo"},
    {"two packets lost on either side enclose nothing", {"S1", "1", "l256", "1a", "1a", "l257", "1", "S1"}, "oooooo"},
    {"what waits at the end goes out", {"S1", "1", "1a", "E"}, "ooo"},
    {"a start that decrypts under no key at the end came damaged", {"S1", "1", "F1", "1a", "E"}, "oodo"},
    {"unless a counter shows a break after the last start", {"S1", "1", "L256", "F1", "1a", "E"}, "ooxx"},
};

INSTANTIATE_TEST_SUITE_P(, KeyWitnessTest, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name = info.param.name;
    std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
    return name;
});

}  // namespace
