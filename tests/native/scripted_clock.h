// The clock the wrappers read in the native tests: it returns the readings
// a test queued, in order, and records each reading in the call log. With
// nothing queued it moves on by one millisecond per reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>

namespace test_support {

void queue_clock_readings_ns(std::initializer_list<std::int64_t> readings);
void reset_scripted_clock();

}  // namespace test_support
