// Small helpers shared by the orchestrator's sources; not part of its
// interface.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarv::orchestrator::internal {

// An integer in decimal.
inline std::string num(std::int64_t value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    return std::string(buf, end);
}

// Sets `name` in an ordered environment: in place when present, else at the
// end.
inline void put(std::vector<std::pair<std::string, std::string>>& env, std::string_view name, std::string value) {
    for (auto& entry : env) {
        if (entry.first == name) {
            entry.second = std::move(value);
            return;
        }
    }
    env.emplace_back(std::string(name), std::move(value));
}

inline const std::string* find(const std::vector<std::pair<std::string, std::string>>& env, std::string_view name) {
    for (const auto& entry : env) {
        if (entry.first == name) return &entry.second;
    }
    return nullptr;
}

}  // namespace zarv::orchestrator::internal
