// A second definition of the Spout class, linked instead of the real
// library: it records every call (as "#<object> Operation(arguments)") and
// answers from a script that each test sets.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct SpoutScript {
    bool send_result = true;
    bool receive_result = true;
    unsigned int sender_width = 0;
    unsigned int sender_height = 0;
    std::optional<std::string> sender_name;    // GetSenderName: null when empty
    std::optional<std::string> active_sender;  // GetActiveSender: false when empty
    // GetSenderInfo: false when empty, else the size of any sender asked for
    std::optional<std::pair<unsigned int, unsigned int>> sender_info;
    std::vector<std::string> sender_list;
    bool updated = false;
};

SpoutScript& spout_script();
// Clears the script, the call log and the numbering of Spout objects.
void reset_spout_double();

}  // namespace test_support
