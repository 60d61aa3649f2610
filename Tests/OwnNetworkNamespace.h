#pragma once
// Tests that need an address besides loopback, or multicast, run again in a user and network
// namespace of their own: what they send there never leaves it. Outside, the test starts its own
// program once more under `unshare -rn` with a filter for itself; inside, it does the work.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace own_netns {

inline constexpr const char* kInsideVariable = "QEL_TEST_IN_OWN_NETWORK_NAMESPACE";

inline bool Inside() { return std::getenv(kInsideVariable) != nullptr; }

// Outside: runs the current test inside a namespace of its own and expects it to pass there; a
// skip inside is recorded here as a skip, so the test does not show as passed. False when no
// namespace can be made here (the caller skips).
inline bool RunCurrentTestInside() {
    if (std::system("unshare -rn true >/dev/null 2>&1") != 0) return false;
    char self[4096] = {};
    EXPECT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string command = std::string("unshare -rn env ") + kInsideVariable + "=1 " + self +
                                " --gtest_filter=" + test->test_suite_name() + "." + test->name() + " 2>&1";
    std::string output;
    std::FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return true;
    }
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, child)) != 0;) output.append(chunk, n);
    const int status = pclose(child);
    std::fputs(output.c_str(), stdout);
    EXPECT_EQ(status, 0) << command;
    if (status == 0 && output.find("[  SKIPPED ]") != std::string::npos) {
        [] { GTEST_SKIP() << "skipped inside its own network namespace"; }();
    }
    return true;
}

// Inside: brings the loopback interface up and gives it `extra_address` (may be empty) besides
// 127.0.0.1.
inline bool SetUpLoopback(const std::string& extra_address) {
    std::string setup = "ip link set lo up";
    if (!extra_address.empty()) setup += " && ip addr add " + extra_address + "/32 dev lo";
    return std::system(setup.c_str()) == 0;
}

}  // namespace own_netns

// The first statement of a test that runs in a namespace of its own: outside, it runs the test
// there and returns (skipping when no namespace can be made); inside, it brings loopback up and
// the test goes on.
#define QEL_TEST_IN_OWN_NETWORK_NAMESPACE()                                                                     \
    do {                                                                                                      \
        if (!own_netns::Inside()) {                                                                           \
            if (!own_netns::RunCurrentTestInside()) GTEST_SKIP() << "no network namespace can be made here"; \
            return;                                                                                           \
        }                                                                                                     \
        ASSERT_TRUE(own_netns::SetUpLoopback(""));                                                            \
    } while (false)
