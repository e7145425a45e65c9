// Shared between the log-file store and its directory clean-up.
#pragma once

#include <string>

namespace mirova_log {

// Path of the file being written, empty when none is open.
std::string current_file_name();

}  // namespace mirova_log
