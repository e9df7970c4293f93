// The connection cap a serving process keeps under its descriptor limit,
// and the count of descriptors it holds.

#include "serving/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>

#include "common/file_descriptor.h"

namespace {

// At most `most`, never past what the limit leaves beside the open
// descriptors and a run's reserve, and never below one, however little is
// left (a limit already spent must not wrap around).
TEST(ConnectionCap, LeavesARunItsReserveAndServesAtLeastOne) {
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    const struct {
        const char* name;
        std::size_t most, limit, open, reserve, cap;
    } cases[] = {
        {"no limit", 512, kNone, 10, 16, 512},
        {"a limit far above", 512, 1'048'576, 10, 16, 512},
        {"ulimit -n 64", 512, 64, 10, 16, 38},
        {"exactly what most needs", 100, 126, 10, 16, 100},
        {"one short of it", 100, 125, 10, 16, 99},
        {"all taken", 512, 26, 10, 16, 1},
        {"more open than the limit", 512, 20, 30, 16, 1},
        {"no reserve", 512, 64, 10, 0, 54},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serving::ConnectionCap(c.most, c.limit, c.open, c.reserve), c.cap) << c.name;
    EXPECT_EQ(serving::ConnectionCap(512, 64, 10), 38u) << "the default reserve";
}

// One more while a descriptor is open, as many again once it is closed: the
// count leaves out the directory stream it reads them from.
TEST(OpenDescriptors, CountsWhatTheProcessHolds) {
    const std::size_t before = serving::OpenDescriptors();
    ASSERT_GT(before, 0u);
    sign::FileDescriptor opened(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened.valid());
    EXPECT_EQ(serving::OpenDescriptors(), before + 1);
    opened.Close();
    EXPECT_EQ(serving::OpenDescriptors(), before);
}

}  // namespace
