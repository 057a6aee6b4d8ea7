#pragma once

#include <cstddef>
#include <span>

namespace tesvan::runtime {

// The source a select serves when several are ready: one of the ready ones at random, so that
// one that is always ready starves none of the others. The index into `ready`, or its size
// when none is ready.
std::size_t pick_ready(std::span<const bool> ready);

}  // namespace tesvan::runtime
