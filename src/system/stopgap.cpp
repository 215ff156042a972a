/*
 * Builds the NotOnWindowsYet message from the mechanism's name and throws it.
 */
#include "system/stopgap.hpp"

#include <string>

namespace zarv::stopgap {

void not_on_windows(std::string_view what) {
    throw NotOnWindowsYet(std::string(what) + " is not supported on Windows yet.");
}

}  // namespace zarv::stopgap
