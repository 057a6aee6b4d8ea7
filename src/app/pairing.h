#pragma once

#include "core/error.h"

namespace tesvan::app {

// Shows what is approved on this PC, without asking the service.
Result<> list_installations();

}  // namespace tesvan::app
