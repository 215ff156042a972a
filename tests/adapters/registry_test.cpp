// The registry: one adapter per program, entered under its own name, and the
// lookup by name.

#include "adapters/registry.hpp"

#include <gtest/gtest.h>

#include <set>
#include <type_traits>

namespace zarv::adapters {
namespace {

// The registry hands out the interface's own types, so catching its
// AdapterError catches every adapter's errors.
static_assert(std::is_same_v<AdapterError, base::AdapterError>);
static_assert(std::is_same_v<SetupError, base::SetupError>);
static_assert(std::is_same_v<Adapter, base::Adapter>);

TEST(RegistryTest, EntriesAreKeyedByTheirOwnNamesInRegistryOrder) {
    // The programs known so far, in the order every list of programs uses.
    const std::vector<std::string_view> order = {"claude", "codex", "agy"};
    std::vector<std::string_view> keys = ADAPTERS.keys();
    std::size_t at = 0;
    for (std::string_view key : keys) {
        while (at < order.size() && order[at] != key) ++at;
        EXPECT_LT(at, order.size()) << key << " is out of order or unknown";
    }
    std::set<std::string_view> distinct(keys.begin(), keys.end());
    EXPECT_EQ(distinct.size(), keys.size());
    EXPECT_EQ(ADAPTERS.size(), keys.size());
    EXPECT_EQ(ADAPTERS.adapters().size(), keys.size());
    for (const auto& entry : ADAPTERS) {
        EXPECT_EQ(entry.adapter->name(), entry.name);
        EXPECT_EQ(ADAPTERS.find(entry.name), entry.adapter);
        EXPECT_EQ(&get(entry.name), entry.adapter);
        EXPECT_EQ(&get(entry.name), &get(entry.name));
    }
}

TEST(RegistryTest, AnUnknownNameIsRefused) {
    EXPECT_EQ(ADAPTERS.find("nosuch"), nullptr);
    EXPECT_FALSE(ADAPTERS.contains("nosuch"));
    for (const char* name : {"nosuch", "", "Claude"}) {
        try {
            get(name);
            ADD_FAILURE() << name;
        } catch (const AdapterError& e) {
            EXPECT_EQ(e.what(), "Unknown agent CLI '" + std::string(name) + "'.");
        }
    }
}

}  // namespace
}  // namespace zarv::adapters
