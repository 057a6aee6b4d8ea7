#pragma once

#include <string_view>

namespace tesvan::service {

// The public root certification authorities the agent trusts, as PEM text, built into the program.
std::string_view embedded_ca_bundle();

}  // namespace tesvan::service
