// The limits in force and the small shared readings of a session's identity.
#include "tools/internal.hpp"

#include <cstdlib>

namespace zarv::tools::detail {

namespace {
const Limits& defaults() {
    // Built on first use and never changed; in effect whenever no override is active.
    static const Limits value{};
    return value;
}
// Null means the defaults apply; otherwise it points at the innermost live override's copy.
const Limits* current = nullptr;
}  // namespace

const Limits& limits() { return current ? *current : defaults(); }

// Overrides nest. Each one saves the pointer it replaces and restores it on destruction, so they
// must end in the reverse order of their creation, as scoped objects do.
LimitsOverride::LimitsOverride(Limits replacement) : previous_(current), own_(std::move(replacement)) {
    current = &own_;
}

LimitsOverride::~LimitsOverride() { current = previous_; }

std::optional<std::string> variable(const std::optional<Env>& env, std::string_view name) {
    if (env) {
        auto it = env->find(std::string(name));
        if (it == env->end() || it->second.empty()) return std::nullopt;
        return it->second;
    }
    const char* value = std::getenv(std::string(name).c_str());
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

bool is_zuz(const std::optional<Env>& env) {
    return role(env) == db::ZUZ_ROLE && !variable(env, TASK_ID_ENV);
}

std::string current_message() {
    // Rethrows the exception in flight, so this must be called only inside a catch block; with
    // none in flight, `throw;` calls std::terminate. An exception not derived from std::exception
    // reads as "unknown error".
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace zarv::tools::detail
