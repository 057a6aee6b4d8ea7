/*
 * Picks a ready source by scanning every index from a random start.
 */
#include "runtime/select.h"

#include <random>

namespace tesvan::runtime {

std::size_t pick_ready(std::span<const bool> ready) {
    static thread_local std::minstd_rand rng(std::random_device{}());
    const std::size_t count = ready.size();
    if (count == 0) return 0;
    // With ready {false, true, true}, first 2 returns 2 and first 0 returns 1.
    const std::size_t first = rng() % count;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t source = (first + i) % count;
        if (ready[source]) return source;
    }
    return count;
}

}  // namespace tesvan::runtime
