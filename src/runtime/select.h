#pragma once

#include <cstddef>
#include <span>

namespace tesvan::runtime {

// Picks the source a select serves when several are ready: one of the ready ones at random, so
// that a source that is always ready cannot starve the others. Returns the index into `ready`, or
// its size when none is ready.
std::size_t pick_ready(std::span<const bool> ready);

}  // namespace tesvan::runtime
