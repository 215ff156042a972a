// The registry: the one place where the rest of the system finds the agent
// programs.  It holds exactly one adapter per supported program, in a fixed
// order (claude, codex, agy) that is the order of every list of programs,
// and re-exports the role names, the interface and its two errors.
#pragma once

#include "adapters/base.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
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

// Whether a new session may use the program: it is connected, and its
// self-test did not fail on the very version `status` reports.
bool is_usable(const Adapter& adapter, const base::Status& status);

// The programs a new session may use, in registry order.  Runs every
// program's status commands anew; an error of a status passes through.
std::vector<const Adapter*> usable();

// The agents chosen when the last project was made with --agents: the object
// stored in last_agents.json, or nothing when the file is missing or holds
// anything but a JSON object.
std::optional<nlohmann::ordered_json> last_choice();

// Stores `choice` as last_agents.json, replacing the file whole: one line,
// ", " and ": ", every character outside ASCII as \uXXXX, no final newline.
// Failures are the operating system's errors and leave the old file.
void remember_choice(const nlohmann::ordered_json& choice);

// The registered program the last choice named for ZUZ, or nothing.  Reads
// one small file and runs no program.
std::optional<std::string> stored_default();

// The candidate named by the stored default, else the first candidate;
// nullptr for no candidates.  (The registry's "default".)
const Adapter* default_adapter(const std::vector<const Adapter*>& candidates);

namespace detail {

// The per-user config folder: ZARV_CONFIG_DIR when set and not empty
// (unchanged), else ~/.config/zarv.  Nothing is created.
std::filesystem::path config_dir();

// The path of last_agents.json.
std::filesystem::path last_path();

// A program's entry in the self-test's state file (selftest/state.json in the
// config folder); an empty object when there is none or the file is missing
// or broken.
nlohmann::json selftest_entry(std::string_view name);

}  // namespace detail

}  // namespace zarv::adapters
