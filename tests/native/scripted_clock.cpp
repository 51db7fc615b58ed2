#include "scripted_clock.h"

#include <deque>

#include "call_log.h"
#include "vemo/monotonic_clock.h"

namespace test_support {
namespace {

// Made on first use: a deque may allocate while it is constructed, which at
// static initialisation nothing could catch.
std::deque<std::int64_t>& queued() {
    static std::deque<std::int64_t> readings;
    return readings;
}
std::int64_t latest = 0;

}  // namespace

void queue_clock_readings_ns(std::initializer_list<std::int64_t> readings) {
    queued().insert(queued().end(), readings);
}

void reset_scripted_clock() {
    queued().clear();
    latest = 0;
}

}  // namespace test_support

// Replaces the real definition in vemo_wrappers at link time.
std::chrono::steady_clock::time_point vemo::monotonic_now() {
    using namespace test_support;
    if (queued().empty()) {
        latest += 1'000'000;
    } else {
        latest = queued().front();
        queued().pop_front();
    }
    record("clock");
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(latest));
}
