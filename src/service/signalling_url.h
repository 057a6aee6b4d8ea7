#pragma once

#include <string>

#include "config/host_config.h"
#include "core/error.h"

namespace tesvan::service {

// "ws(s)://<api>/ws/host?machineId=<id>". Text work only, so it is tested and fuzzed alone.
Result<std::string> signalling_url(const config::HostConfig& config);

}  // namespace tesvan::service
