// The registry: the one place where the rest of the system finds the agent
// programs.  It holds exactly one adapter per supported program, in a fixed
// order (claude, codex, agy) that is the order of every list of programs,
// and re-exports the role names, the interface and its two errors.
#pragma once

#include "adapters/base.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zarv::adapters {

using base::Adapter;
using base::AdapterError;
using base::APM_ROLE;
using base::SetupError;
using base::SUPERIOR_ROLES;
using base::WORKER_ROLE;
using base::ZUZ_ROLE;

// The map from program name to its one adapter, in registry order.  The
// adapters are made once, on first use, and live as long as the process;
// nothing is added, removed or replaced afterwards, so every thread may read
// it at any time.
class Registry {
public:
    struct Entry {
        std::string name;  // always the adapter's own name()
        const Adapter* adapter;
    };
    using const_iterator = std::vector<Entry>::const_iterator;

    const_iterator begin() const;
    const_iterator end() const;
    std::size_t size() const;
    bool empty() const;

    // The adapter registered under `name`, or nullptr.
    const Adapter* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    // The program names, in registry order.
    std::vector<std::string_view> keys() const;
    // The adapters, in registry order.
    std::vector<const Adapter*> adapters() const;
};

inline constexpr Registry ADAPTERS{};

// The adapter named `name`; AdapterError "Unknown agent CLI '<name>'." for a
// name that no program has.
const Adapter& get(std::string_view name);

}  // namespace zarv::adapters
