// One ordered record of everything the wrappers did outside themselves:
// each call of the Spout double, with its arguments, and each clock reading.
#pragma once

#include <string>
#include <vector>

namespace test_support {

std::vector<std::string>& call_log();
void record(std::string entry);

}  // namespace test_support
