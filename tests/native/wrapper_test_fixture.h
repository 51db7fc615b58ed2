// Every test starts with an empty call log, a default script and a clock
// with nothing queued.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_log.h"
#include "scripted_clock.h"
#include "spout_double.h"

class WrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::reset_spout_double();
        test_support::reset_scripted_clock();
    }

    // The entries recorded since the previous call.
    std::vector<std::string> take_calls() {
        auto calls = test_support::call_log();
        test_support::call_log().clear();
        return calls;
    }

    test_support::SpoutScript& script() { return test_support::spout_script(); }
};

using Calls = std::vector<std::string>;

// The what() text of the exception of exactly this type that the action
// throws; anything else fails the test.
template <typename Exception, typename Action>
std::string message_of(Action&& action) {
    try {
        action();
    } catch (const Exception& error) {
        return error.what();
    }
    return "<nothing thrown>";
}
