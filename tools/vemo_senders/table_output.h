// The plain table: one header line, then one line per sender.
#pragma once

#include <string>
#include <vector>

#include "sender_row.h"

namespace vemo_senders {

std::string format_table(const std::vector<SenderRow>& rows);

}  // namespace vemo_senders
