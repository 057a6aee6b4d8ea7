#pragma once

#include "core/error.h"

namespace tesvan::media {

// Initialises GStreamer once for the process; every call returns the outcome of the first. The
// Windows program takes plugins from its own folder alone (lib\gstreamer-1.0 beside the
// executable) and keeps the plugin registry in the user's local application data.
Result<> init_gstreamer();

}  // namespace tesvan::media
