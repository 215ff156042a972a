// A temporary git repository for tests: `repo()` is a checkout of "main"
// with one commit, made with the isolated git configuration of
// IsolatedTest.  Set-up commands run through the shell; the code under test
// runs git itself.
#pragma once

#include "support/testenv.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarv::testing {

class GitRepoTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        repo_ = root() / "repo";
        fs::create_directories(repo_);
        sh("git init -q -b main && git commit -q --allow-empty -m start", repo_);
    }

    const fs::path& repo() const { return repo_; }

    // Runs "git <args>" (a shell command line) in `dir` (default: repo()).
    std::string git(const std::string& args, const fs::path& dir = {}) {
        return sh("git " + args, dir.empty() ? repo_ : dir);
    }

    // git's output without its final line end.
    std::string git_line(const std::string& args, const fs::path& dir = {}) {
        std::string out = git(args, dir);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    std::string head(const fs::path& dir = {}) { return git_line("rev-parse HEAD", dir); }

    // Writes `content` to `name` in `dir`, stages it and commits; the hash.
    std::string commit_file(const std::string& name, const std::string& content, const std::string& message,
                            const fs::path& dir = {}) {
        const fs::path& where = dir.empty() ? repo_ : dir;
        write_file(where / name, content);
        sh("git add -- " + shq(name) + " && git commit -q -m " + shq(message), where);
        return head(where);
    }

private:
    fs::path repo_;
};

// Sets an environment variable for the life of the object, then puts the old
// value (or its absence) back.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) setenv(name_.c_str(), value->c_str(), 1);
        else unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_) setenv(name_.c_str(), old_->c_str(), 1);
        else unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Changes this process's folder for the life of the object.
class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() {
        std::error_code ec;
        fs::current_path(old_, ec);
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    fs::path old_;
};

}  // namespace zarv::testing
