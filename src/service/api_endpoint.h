#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tesvan::service {

// The configured base address (http or https, no query or fragment) without its trailing
// slashes, followed by `path`. Pure: it only reads the texts.
Result<std::string> api_endpoint(std::string_view base, std::string_view path);

}  // namespace tesvan::service
