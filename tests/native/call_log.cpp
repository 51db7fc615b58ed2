/*
 * Keeps one ordered log for the process, created on first use, that record appends to.
 */
#include "call_log.h"

#include <utility>

namespace test_support {

std::vector<std::string>& call_log() {
    static std::vector<std::string> log;
    return log;
}

void record(std::string entry) { call_log().push_back(std::move(entry)); }

}  // namespace test_support
