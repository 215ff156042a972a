#include "adapters/registry.hpp"

#include <memory>
#include <string>

namespace zarv::adapters {

namespace {

struct Built {
    std::vector<std::unique_ptr<const Adapter>> owned;
    std::vector<Registry::Entry> entries;
};

// Makes each program's adapter once, in registry order (claude, codex, agy),
// and enters it under its own name.  A program's adapter is added here, in
// its place in that order, when its module exists.
Built build() {
    Built built;
    std::vector<std::unique_ptr<const Adapter>> made;
    // made.push_back(std::make_unique<claude::ClaudeAdapter>());
    // made.push_back(std::make_unique<codex::CodexAdapter>());
    // made.push_back(std::make_unique<agy::AgyAdapter>());
    for (auto& adapter : made) {
        built.entries.push_back({std::string(adapter->name()), adapter.get()});
        built.owned.push_back(std::move(adapter));
    }
    return built;
}

const Built& registry() {
    // Made on first use, so no other static initialiser can see it half-made.
    static const Built built = build();
    return built;
}

}  // namespace

Registry::const_iterator Registry::begin() const { return registry().entries.begin(); }
Registry::const_iterator Registry::end() const { return registry().entries.end(); }
std::size_t Registry::size() const { return registry().entries.size(); }
bool Registry::empty() const { return registry().entries.empty(); }

const Adapter* Registry::find(std::string_view name) const {
    for (const Entry& entry : registry().entries)
        if (entry.name == name) return entry.adapter;
    return nullptr;
}

std::vector<std::string_view> Registry::keys() const {
    std::vector<std::string_view> out;
    for (const Entry& entry : registry().entries) out.push_back(entry.name);
    return out;
}

std::vector<const Adapter*> Registry::adapters() const {
    std::vector<const Adapter*> out;
    for (const Entry& entry : registry().entries) out.push_back(entry.adapter);
    return out;
}

const Adapter& get(std::string_view name) {
    if (const Adapter* adapter = ADAPTERS.find(name)) return *adapter;
    throw AdapterError("Unknown agent CLI '" + std::string(name) + "'.");
}

}  // namespace zarv::adapters
