// What the tests of the JSON-line commands share: the built program run in
// an isolated home, the check that its output is the app's line form, and a
// second process that holds the machine's self-test lock.
#pragma once

#include "cli_fixture.hpp"
#include "json_text.hpp"
#include "selftest/selftest.hpp"
#include "support/selftest_lock.hpp"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace zarv::testing
