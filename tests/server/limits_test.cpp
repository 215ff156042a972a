// Limits, the log line and the loop's hand-off.
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zarv::server {
namespace {

// Limits' second constructor argument is the outbound limit. 1114112 is the smallest value it
// accepts. One byte less throws std::invalid_argument with the text checked below.
TEST(Limits, DefaultsAndTheOutboundFloor) {
    Limits defaults;
    EXPECT_EQ(defaults.handoff, 1048576);
    EXPECT_EQ(defaults.outbound, 4194304);
    EXPECT_EQ(defaults.window, 2097152);
    EXPECT_EQ(defaults.stall, 30.0);

    EXPECT_EQ(Limits(1, 1114112, 1, 1.0).outbound, 1114112);
    try {
        Limits(1, 1114111, 1, 1.0);
        FAIL() << "an outbound limit below a full history frame was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "the outbound limit must exceed a full history frame");
    }
}

TEST(Log, PrefixesOnlyTheFirstLine) {
    ::testing::internal::CaptureStderr();
    // Each call gets the "zarv serve: " prefix on its first line only, its later lines are written
    // bare, and a newline ends the call's output.
    detail::log("state snapshot failed:\nTraceback line");
    detail::log(std::string("x") + std::to_string(5));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "zarv serve: state snapshot failed:\nTraceback line\nzarv serve: x5\n");
}

TEST(Log, ErrorsShowTheirKindAndMessage) {
    auto error = std::make_exception_ptr(std::invalid_argument("bad 'x'"));
    // traceback gives the qualified type and the message. error_repr gives the bare type name
    // wrapped around the message in double quotes.
    EXPECT_EQ(detail::traceback(error), "std::invalid_argument: bad 'x'");
    EXPECT_EQ(detail::error_repr(error), "invalid_argument(\"bad 'x'\")");
    ::testing::internal::CaptureStderr();
    // log_error prefixes only the heading line and writes the traceback on the next line without a
    // prefix.
    detail::log_error("tick failed:", std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "zarv serve: tick failed:\nstd::runtime_error: boom\n");
}

TEST(CallSoon, RunsInOrderPerThreadAndDropsOnceClosed) {
    auto loop = std::make_shared<Loop>();
    std::vector<int> seen;
    std::thread producer([&] {
        // All 1000 callbacks are posted from one thread before the loop runs, so the check below
        // needs them to run in posting order.
        for (int i = 0; i < 1000; ++i) detail::call_soon(loop, [&seen, i] { seen.push_back(i); });
    });
    producer.join();
    loop->context().run();
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);

    loop->close();
    bool ran = false;
    EXPECT_NO_THROW(detail::call_soon(loop, [&] { ran = true; }));
    // restart is required because run returned once the queue emptied; even after running again,
    // the callback posted after close never runs.
    loop->context().restart();
    loop->context().run();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zarv::server
