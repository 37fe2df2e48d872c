// Work over a range split into contiguous slices on a few threads, for the CPU-bound passes over every
// stored mail (decoding rows, writing the snapshot's text) that a user waits for.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace pellora::core {

// Runs `work(slice, begin, end)` over [0, count) in at most `max_slices` contiguous slices of at least
// `min_slice` items, on up to as many threads as the machine has cores; the calling thread takes slice
// 0. Returns the number of slices used (1 when the range is small: `work` then runs here alone). An
// exception in any slice is thrown here once every slice has ended.
template <class Work>
size_t in_slices(size_t count, size_t min_slice, size_t max_slices, Work&& work) {
    const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
    const size_t slices =
        std::max<size_t>(1, std::min({cores, max_slices, (count + std::max<size_t>(1, min_slice) - 1) /
                                                             std::max<size_t>(1, min_slice)}));
    if (slices == 1) {
        work(size_t{0}, size_t{0}, count);
        return 1;
    }
    const size_t per = (count + slices - 1) / slices;
    std::vector<std::exception_ptr> failures(slices);
    {
        std::vector<std::jthread> pool;
        pool.reserve(slices - 1);
        for (size_t s = 1; s < slices; ++s) {
            pool.emplace_back([&, s] {
                try {
                    work(s, std::min(count, s * per), std::min(count, (s + 1) * per));
                } catch (...) {
                    failures[s] = std::current_exception();
                }
            });
        }
        try {
            work(size_t{0}, size_t{0}, std::min(count, per));
        } catch (...) {
            failures[0] = std::current_exception();
        }
    }
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
    return slices;
}

}  // namespace pellora::core
