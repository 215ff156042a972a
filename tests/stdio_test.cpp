/*
 * Checks the switch of the standard streams to UTF-8. detail::switch_to_utf8 is driven with
 * FakeStream doubles to show which encoding names already count as UTF-8, how input error handling
 * changes, and how absent, refusing and failing streams are treated. use_utf8 is then run on real
 * streams: in a forked child whose standard error is closed, and with std::cin reading from
 * memory.
 */
#include "stdio.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace zarv::stdio {
namespace {

using detail::Errors;

// A stream that records the switch; it can refuse it, or fail otherwise.
class FakeStream : public detail::Stream {
public:
    // Accept switches; Refuse throws detail::SwitchRefused, which switch_to_utf8 passes over; Fail
    // throws an error that reaches the caller.
    enum class On { Accept, Refuse, Fail };
    explicit FakeStream(std::string encoding, Errors errors = Errors::Strict, On on = On::Accept)
        : encoding_(std::move(encoding)), errors_(errors), on_(on) {}

    std::string encoding() const override { return encoding_; }
    void reconfigure(std::string_view encoding, std::optional<Errors> errors) override {
        // Counted before any throw, so a refused or failed attempt still shows as one call.
        ++calls_;
        if (on_ == On::Refuse) throw detail::SwitchRefused("already read from");
        if (on_ == On::Fail) throw std::runtime_error("the stream broke");
        encoding_ = std::string(encoding);
        if (errors) errors_ = *errors;
    }

    std::string encoding_;
    Errors errors_;
    On on_;
    int calls_ = 0;
};

TEST(StdioSwitch, LeavesUtf8StreamsAloneAndSwitchesTheOthers) {
    struct Case {
        const char* encoding;
        bool switched;
    };
    // Only utf-8 and utf8, in any letter case, count as UTF-8: Utf8 is left alone, while utf_8 and
    // the empty name are switched.
    const Case cases[] = {
        {"utf-8", false}, {"UTF-8", false}, {"utf8", false}, {"Utf8", false},
        {"utf_8", true},  {"cp1252", true}, {"", true},      {"utf-16", true},
    };
    for (const Case& c : cases) {
        FakeStream in(c.encoding), out(c.encoding), err(c.encoding, Errors::Replace);
        detail::switch_to_utf8(&in, &out, &err);
        const std::string expected = c.switched ? "utf-8" : c.encoding;
        for (FakeStream* s : {&in, &out, &err}) {
            EXPECT_EQ(s->encoding_, expected) << c.encoding;
            EXPECT_EQ(s->calls_, c.switched ? 1 : 0) << c.encoding;
        }
        // Input reads stray bytes as U+FFFD once switched; a UTF-8 input
        // keeps whatever handling it had.  Output and error keep theirs.
        EXPECT_EQ(in.errors_, c.switched ? Errors::Replace : Errors::Strict) << c.encoding;
        EXPECT_EQ(out.errors_, Errors::Strict) << c.encoding;
        EXPECT_EQ(err.errors_, Errors::Replace) << c.encoding;
    }
}

TEST(StdioSwitch, PassesOverAbsentAndRefusingStreams) {
    FakeStream out("cp1252"), err("cp1252", Errors::Strict, FakeStream::On::Refuse);
    EXPECT_NO_THROW(detail::switch_to_utf8(nullptr, &out, &err));
    EXPECT_EQ(out.encoding_, "utf-8");
    // The refused stream keeps its encoding and the call does not throw; out is still switched.
    EXPECT_EQ(err.encoding_, "cp1252");

    FakeStream in("cp1252", Errors::Strict, FakeStream::On::Refuse), out2("cp1252");
    EXPECT_NO_THROW(detail::switch_to_utf8(&in, &out2, nullptr));
    // A refused input also keeps Strict: the Replace handling comes only with a successful switch.
    EXPECT_EQ(in.errors_, Errors::Strict);
    EXPECT_EQ(out2.encoding_, "utf-8");

    // A second call finds the stream in UTF-8 and changes nothing.
    detail::switch_to_utf8(nullptr, &out, nullptr);
    EXPECT_EQ(out.calls_, 1);
}

TEST(StdioSwitch, OtherFailuresReachTheCaller) {
    FakeStream in("cp1252"), out("cp1252", Errors::Strict, FakeStream::On::Fail);
    EXPECT_THROW(detail::switch_to_utf8(&in, &out, nullptr), std::runtime_error);
    // in was switched before out failed, and that change stays.
    EXPECT_EQ(in.encoding_, "utf-8");
}

TEST(StdioProcess, StreamsCarryUtf8UnchangedWithoutStandardError) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        ::close(2);  // a process started without standard error
        auto streams = detail::standard_streams();
        // Exit code 10 reports that standard_streams did not find input and output present with
        // error absent.
        int code = (streams[0] && streams[1] && !streams[2]) ? 0 : 10;
        use_utf8();
        // A second use_utf8 must also leave the streams working.
        use_utf8();
        std::string line;
        std::getline(std::cin, line);
        // Flushed here because _exit skips the flushing std::cout would get at a normal exit.
        std::cout << line << "|\xC3\xA7\xC5\x9F\xC4\x9F \xE2\x9C\x93" << std::flush;
        ::_exit(code);
    }
    ::close(in[0]);
    ::close(out[1]);
    const std::string sent = "\xC3\xA7\xC5\x9F\xC4\x9F \xE2\x9C\x93 \xFF\n";
    // Closing the write end afterwards gives the child end of input; the parent then reads output
    // until the child's copy closes.
    ASSERT_EQ(::write(in[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    ::close(in[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The bytes pass through as they were, a stray byte included.
    EXPECT_EQ(got, "\xC3\xA7\xC5\x9F\xC4\x9F \xE2\x9C\x93 \xFF|\xC3\xA7\xC5\x9F\xC4\x9F \xE2\x9C\x93");
}

// std::cin reads from an istringstream; use_utf8 must not throw and must leave it readable, and
// the real buffer is put back before the check so later tests use real input.
TEST(StdioProcess, AStreamReplacedInMemoryIsLeftAsItWas) {
    std::istringstream replacement("kept\n");
    std::streambuf* saved = std::cin.rdbuf(replacement.rdbuf());
    EXPECT_NO_THROW(use_utf8());
    std::string line;
    std::getline(std::cin, line);
    std::cin.rdbuf(saved);
    EXPECT_EQ(line, "kept");
}

}  // namespace
}  // namespace zarv::stdio
