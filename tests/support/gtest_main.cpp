// The main of every GoogleTest program: GoogleTest's own run, then the
// outcomes it counts as passes without running the test's checks made
// failures, so that a program whose tests skipped does not pass.
//
// Fails (exit code 1) when a test skipped (GTEST_SKIP) and its reason is
// not listed in kAllowedSkips below, when a test is disabled (DISABLED_),
// or when no test ran (a --gtest_filter matching nothing). GoogleTest 1.12
// (Debian 12's) has no flag for these.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The skips that are allowed, each with why: none today. A skip's message
// must start with one of these texts to be let through.
const char* const kAllowedSkips[] = {nullptr};

bool SkipAllowed(const char* message) {
    for (const char* allowed : kAllowedSkips) {
        if (allowed && std::strncmp(message, allowed, std::strlen(allowed)) == 0) return true;
    }
    return false;
}

// The message GTEST_SKIP() << ... gave, or "".
std::string SkipMessage(const testing::TestResult& result) {
    for (int i = 0; i < result.total_part_count(); ++i) {
        const testing::TestPartResult& part = result.GetTestPartResult(i);
        if (part.skipped()) return part.message();
    }
    return "";
}

// The skipped tests whose reason is not allowed, as "Suite.Name: reason".
std::vector<std::string> UnallowedSkips(const testing::UnitTest& unit) {
    std::vector<std::string> out;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const testing::TestInfo& test = *suite.GetTestInfo(t);
            if (!test.should_run() || !test.result()->Skipped()) continue;
            const std::string message = SkipMessage(*test.result());
            if (!SkipAllowed(message.c_str())) {
                out.push_back(std::string(suite.name()) + "." + test.name() + ": " + message);
            }
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    if (testing::GTEST_FLAG(list_tests)) return status;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (const std::string& skip : UnallowedSkips(unit)) {
        std::fprintf(stderr, "[  FAILED  ] skipped, a skip is a failure here: %s\n", skip.c_str());
        status = 1;
    }
    if (unit.reportable_disabled_test_count() > 0 && !testing::GTEST_FLAG(also_run_disabled_tests)) {
        std::fprintf(stderr, "[  FAILED  ] %d disabled test(s): a disabled test is a failure here\n",
                     unit.reportable_disabled_test_count());
        status = 1;
    }
    if (unit.test_to_run_count() == 0) {
        std::fprintf(stderr, "[  FAILED  ] no test ran\n");
        status = 1;
    }
    return status;
}
