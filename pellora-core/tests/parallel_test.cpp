// Work split into slices on a few threads.
#include "parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pellora::core {
namespace {

TEST(InSlices, EveryItemOnceInContiguousSlices) {
    // hardware_concurrency may return 0 when the number is unknown, so at least one core is
    // assumed. The expected slice counts are capped by it.
    const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
    struct Case {
        size_t count, min_slice, max_slices;
        size_t slices;  // expected
    };
    // The slice count rounds up: 11 items with a minimum of 10 may use 2 slices, so a slice can
    // end up smaller than min_slice. No items still make one slice, and a minimum of 0 acts like
    // 1, giving 5 items up to 5 slices.
    const std::vector<Case> cases = {
        {0, 10, 4, 1},
        {9, 10, 4, 1},
        {10, 10, 4, 1},
        {11, 10, 4, std::min<size_t>(cores, 2)},
        {1000, 10, 4, std::min<size_t>(cores, 4)},
        {1000, 10, 1, 1},
        {5, 0, 8, std::min<size_t>(cores, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " items, slices of " << c.min_slice << " or more, at most "
                                          << c.max_slices);
        // Counters are atomic because slices may run on different threads. The bounds need no
        // lock, as each slice writes only its own element.
        std::vector<std::atomic<int>> seen(c.count);
        std::vector<std::pair<size_t, size_t>> bounds(c.max_slices, {SIZE_MAX, SIZE_MAX});
        const size_t used = in_slices(c.count, c.min_slice, c.max_slices, [&](size_t slice, size_t begin, size_t end) {
            bounds[slice] = {begin, end};
            for (size_t i = begin; i < end; ++i) seen[i]++;
        });
        EXPECT_EQ(used, c.slices);
        for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(seen[i].load(), 1) << "item " << i;
        // Each slice must begin where the one before ended, from 0 up to count, which rules out
        // gaps and overlaps.
        size_t next = 0;
        for (size_t s = 0; s < used; ++s) {
            EXPECT_EQ(bounds[s].first, next) << "slice " << s;
            next = bounds[s].second;
        }
        EXPECT_EQ(next, c.count);
    }
}

TEST(InSlices, AnExceptionInAnySliceIsThrownToTheCaller) {
    for (size_t failing : {0u, 3u}) {
        SCOPED_TRACE(failing);
        std::atomic<size_t> finished = 0;
        EXPECT_THROW(in_slices(400, 100, 4,
                               [&](size_t slice, size_t, size_t) {
                                   if (slice == failing) throw std::runtime_error("slice failed");
                                   ++finished;
                               }),
                     std::runtime_error);
    }
}

}  // namespace
}  // namespace pellora::core
