// The NV engine's output routine: a bounded line buffer that never overruns and never loses
// the end of a long line.
#include <gtest/gtest.h>

#include <string>

#include "nv/print.h"

namespace {

TEST(ZephlowPrintf, LinesOfAnyLengthAreWrittenWholeAndCounted) {
    struct Case {
        std::size_t name_length;
    } cases[] = {{0}, {10}, {80 - 22}, {80 - 21}, {300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name_length);
        std::string name(c.name_length, 'f');
        std::string expect = "Writing Flash with file " + name + ".\n";
        testing::internal::CaptureStdout();
        WORD n = ZEPHLOW_PRINTF("Writing Flash with file %s.\n", name.c_str());
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expect);
        EXPECT_EQ(n, expect.size());
    }
}

}  // namespace
