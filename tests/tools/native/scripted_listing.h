// A stand-in for the library's listing: spout_list_senders and
// spout_monotonic_ns answer what the test scripted.
#pragma once

#include <cstdint>
#include <vector>

#include "spout_c.h"

namespace scripted_listing {

// Each call of spout_list_senders reports the next entry of `answers` (the
// last one repeats): the senders live at that moment.
void script(std::vector<std::vector<spout_sender_info>> answers, std::int64_t now_ns);

spout_sender_info sender(const char* name);

}  // namespace scripted_listing
