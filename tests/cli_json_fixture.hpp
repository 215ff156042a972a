// What the tests of the JSON-line commands share: the built program run in
// an isolated home, the check that its output is the app's line form, and a
// second process that holds the machine's self-test lock.
#pragma once

#include "cli_fixture.hpp"
#include "json_text.hpp"
#include "selftest.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace zarv::testing {

using Json = nlohmann::ordered_json;

// The lines of `out`; every line must end with a line feed.
inline std::vector<std::string> out_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "the output does not end with a line feed: " << out;
            end = out.size();
        }
        lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Every line of `out` is one JSON object in the app's exact form: pure
// ASCII, ", " and ": ", nothing else on the line (so writing the parsed
// value again gives the same bytes, keys in their order).  Returns the
// objects.
inline std::vector<Json> json_lines(const std::string& out) {
    std::vector<Json> objects;
    for (const std::string& line : out_lines(out)) {
        for (unsigned char c : line) EXPECT_LT(c, 0x80) << "not ASCII: " << line;
        Json value;
        try {
            value = Json::parse(line);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not JSON: " << line << " (" << e.what() << ")";
            continue;
        }
        EXPECT_TRUE(value.is_object()) << line;
        EXPECT_EQ(json_text::dump(value), line) << "not the line form";
        objects.push_back(std::move(value));
    }
    return objects;
}

// A command's one result line, its only output.
inline Json only_line(const ZarvRun& run) {
    std::vector<Json> lines = json_lines(run.out);
    EXPECT_EQ(lines.size(), 1u) << run.out << run.err;
    return lines.empty() ? Json() : lines.back();
}

// A child process that holds the self-test lock until it is ended.
class SelftestLockHolder {
public:
    SelftestLockHolder() {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            std::unique_ptr<system::FileLock> held = selftest::lock(false);
            char byte = held ? '1' : '0';
            (void)!::write(ready[1], &byte, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        ok_ = ::read(ready[0], &byte, 1) == 1 && byte == '1';
        ::close(ready[0]);
    }
    ~SelftestLockHolder() { end(); }
    SelftestLockHolder(const SelftestLockHolder&) = delete;
    SelftestLockHolder& operator=(const SelftestLockHolder&) = delete;
    bool ok() const { return ok_; }
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

}  // namespace zarv::testing
