// This process's environment as a map, read the same way on every system.
#pragma once

#include "system/records.hpp"

namespace zarv::system {

// The variables of this process's environment, as the children started
// without an environment of their own inherit them (UTF-8 text).
Environment process_environment();

}  // namespace zarv::system
