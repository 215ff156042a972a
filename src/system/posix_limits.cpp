/*
 * Measures text in code points through `text::length`, the unit that the absent caps would count.
 */
#include "system/posix_limits.hpp"

#include "text.hpp"

namespace zarv::system::posix_limits {

std::int64_t command_chars(std::string_view text) {
    return static_cast<std::int64_t>(text::length(text));
}

}  // namespace zarv::system::posix_limits
