#pragma once

#include <expected>
#include <filesystem>

#include "platform/system_error.h"

namespace tesvan::platform {

// The per-user roaming application-data folder (FOLDERID_RoamingAppData).
std::expected<std::filesystem::path, SystemError> roaming_app_data_dir();

// The per-user local application-data folder (FOLDERID_LocalAppData).
std::expected<std::filesystem::path, SystemError> local_app_data_dir();

// The temporary folder of the current user.
std::expected<std::filesystem::path, SystemError> temp_dir();

}  // namespace tesvan::platform
