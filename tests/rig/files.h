// Small file helpers shared by the test programs.
#pragma once

#include <string>

namespace rig {

// The whole file as bytes; empty when it cannot be opened.
std::string read_file(const std::string &path);

} // namespace rig
