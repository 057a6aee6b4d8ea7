#pragma once

#include <string>

#include "config/host_config.h"
#include "core/error.h"

namespace tesvan::service {

// "ws(s)://<api>/ws/host?machineId=<id>". It only works on text, so it can be tested and fuzzed on its own.
Result<std::string> signalling_url(const config::HostConfig& config);

}  // namespace tesvan::service
