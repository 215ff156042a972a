// Test isolation: every test runs in its own temporary folder, with HOME,
// zarv's per-user folders, the agent programs' files and git's configuration
// pointing inside it.  No test reads or writes the real home folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zarv::testing {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Base fixture: a fresh folder `root()` and an isolated environment.
class IsolatedTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const fs::path& root() const { return tmp_->path(); }

private:
    std::unique_ptr<TempDir> tmp_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

// Points the environment at folders inside `base` (done by IsolatedTest).
void isolate_environment(const fs::path& base);

// Folder of the fake programs built for the tests (ZARV_FAKES_DIR when set,
// else the build's own).
fs::path fakes_dir();
// The repository's top folder (ZARV_SOURCE_DIR when set, else the one the
// tests were built from).
fs::path source_dir();

// Runs a shell command line (test set-up only); returns its standard output.
// Fails the current test when it exits non-zero.
std::string sh(const std::string& command, const fs::path& cwd = {});

// Runs a shell command line; returns its exit status and output, never fails.
struct ShResult {
    int status;
    std::string out;
};
ShResult sh_status(const std::string& command, const fs::path& cwd = {});

// Shell-quotes one word.
std::string shq(const std::string& word);

std::string read_file(const fs::path& p);

// Makes LC_NUMERIC a locale whose decimal point is a comma (de_DE, compiled
// into `dir` with localedef) until the object is destroyed, when it is "C"
// again.  ok() tells whether the locale could be made and is in force.
class CommaLocale {
public:
    explicit CommaLocale(const fs::path& dir);
    ~CommaLocale();
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};
void write_file(const fs::path& p, const std::string& content);

}  // namespace zarv::testing
