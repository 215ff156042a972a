// A stand-in agent program adapter for tests of the callers of adapters: it
// answers as told and records what it was asked.
#pragma once

#include "adapters/base.hpp"

#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarv::testing {

// Fixed answers for most overrides; only available, connect and trust append to calls, in call
// order, and the untrust and before_spawn hooks do nothing.
class FakeAdapter : public adapters::base::Adapter {
public:
    // name also serves as default_command.
    explicit FakeAdapter(std::string name = "fake", std::string label = "Fake")
        : name_(std::move(name)), label_(std::move(label)) {}

    // What the fake answers.
    bool is_available = true;
    // Returned as is by connect.
    std::vector<std::string> connect_lines;
    // Called by trust(); when empty, trust records the root and answers
    // whether it was new.
    std::function<bool(const std::filesystem::path&)> on_trust;

    // What it was asked.
    mutable std::vector<std::string> calls;
    // A set, so trusting the same root twice answers true then false when on_trust is empty.
    mutable std::set<std::filesystem::path> trusted;

    std::string_view name() const override { return name_; }
    std::string_view label() const override { return label_; }
    std::string_view default_command() const override { return name_; }
    std::string_view command_env() const override { return "ZARV_FAKE_COMMAND"; }
    std::vector<std::string> efforts() const override { return {"low", "high"}; }
    std::pair<std::string, std::string> selftest_pin() const override { return {"m", "low"}; }
    std::pair<std::string, std::string> zuz_preset() const override { return {"m", "high"}; }
    std::vector<std::string> known_service_errors() const override { return {}; }
    std::string_view apm_permission() const override { return "sandbox"; }

    // calls is mutable so these const overrides can still record.
    bool available() const override {
        calls.push_back("available");
        return is_available;
    }
    adapters::base::Status status() const override { return {}; }
    std::vector<std::string> connect() const override {
        calls.push_back("connect");
        return connect_lines;
    }
    // The call is recorded before on_trust runs; when on_trust is set, trusted is left untouched.
    bool trust(const std::filesystem::path& root) const override {
        calls.push_back("trust " + root.string());
        if (on_trust) return on_trust(root);
        return trusted.insert(root).second;
    }
    void untrust_under(const std::filesystem::path&) const override {}
    void before_spawn(const std::filesystem::path&, const std::filesystem::path&) const override {}
    void untrust_worktree(const std::filesystem::path&) const override {}
    // Neither a model nor an effort, whatever preset name is asked.
    adapters::base::ModelEffort preset(std::string_view) const override { return {std::nullopt, std::nullopt}; }
    std::vector<std::string> models(double) const override { return {}; }
    // A default-constructed SpawnCommand, as status also answers with a default Status.
    adapters::base::SpawnCommand spawn(std::string_view, const adapters::base::SpawnArgs&) const override {
        return {};
    }

private:
    std::string name_;
    std::string label_;
};

}  // namespace zarv::testing
