// A project for the plan-file tests: a fresh git repository at root()/proj
// with no commit yet, and files written into it.
#pragma once

#include "support/testenv.hpp"

#include <filesystem>
#include <string>

namespace zarv::testing {

class PlanRepoTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        proj_ = root() / "proj";
        std::filesystem::create_directories(proj_);
        sh("git init -q", proj_);
    }

    const std::filesystem::path& proj() const { return proj_; }

    // Writes a file below the project, creating its folders.
    void put(const std::string& rel, const std::string& content) {
        std::filesystem::create_directories((proj_ / rel).parent_path());
        write_file(proj_ / rel, content);
    }

private:
    std::filesystem::path proj_;
};

}  // namespace zarv::testing
