// Reads the live senders from the library into rows the outputs can print.
#pragma once

#include <vector>

#include "sender_row.h"

namespace vemo_senders {

std::vector<SenderRow> read_live_senders();

}  // namespace vemo_senders
