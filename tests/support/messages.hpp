// The message of the exception a call throws, for tests that compare it.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace zarv::testing {

// The what() of the E that `call` throws; a test failure (and "") when it
// throws nothing.
template <class E, class F>
std::string message_of(F&& call) {
    try {
        call();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception";
    return {};
}

}  // namespace zarv::testing
