// What the tools' sources share among themselves and nobody else needs: the
// reading of one session variable and the test whether the caller is ZUZ.
#pragma once

#include "tools/tools.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace zarv::tools::detail {

// The value of `name` in `env` (the process environment when absent);
// absent when unset or empty.
std::optional<std::string> variable(const std::optional<Env>& env, std::string_view name);

// ZUZ itself: role "zuz" and no task id in the environment.
bool is_zuz(const std::optional<Env>& env);

// The message of the error in flight inside a catch block.
std::string current_message();

}  // namespace zarv::tools::detail
