/*
 * Builds the per-user prefix for shared object names from the effective uid and an optional
 * SPOUT_NAMESPACE suffix, accepting the suffix only when it passes valid_namespace.
 */
#include "shm/shared_object.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace spout::shm {

bool valid_namespace(std::string_view ns) {
    if (ns.empty() || ns.size() > 32) return false;
    for (char c : ns) {
        // ASCII ranges only: no locale is consulted, and any byte of 0x80 or above is refused.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string object_name_prefix() {
    // Keyed by effective uid, so users never share names; uid 1000 gives "spout-1000".
    std::string prefix = "spout-" + std::to_string(::geteuid());
    // An unset or invalid SPOUT_NAMESPACE is dropped silently; "a b" leaves "spout-1000", while
    // "test_1" gives "spout-1000-test_1".
    if (const char* ns = std::getenv("SPOUT_NAMESPACE"); ns && valid_namespace(ns)) {
        prefix += '-';
        prefix += ns;
    }
    return prefix;
}

}  // namespace spout::shm
