// The listing as one JSON array of objects, on one line.
#pragma once

#include <string>
#include <vector>

#include "sender_row.h"

namespace vemo_senders {

std::string format_json(const std::vector<SenderRow>& rows);

}  // namespace vemo_senders
