/*
 * Gives the Spout class member definitions for the native tests. Each member appends one entry to
 * the call log and answers from the shared SpoutScript. Objects are numbered from 1 in
 * construction order, and reset_spout_double restarts that numbering, so expected logs in a test
 * can name each object by a fixed number. Every object owns an Impl holding its id and the storage
 * behind the name pointer that GetSenderName hands out.
 */
#include "spout_double.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Spout.h"
#include "call_log.h"

namespace test_support {
namespace {
// Taken and incremented by each Spout constructor, and set back to 1 by reset_spout_double.
int next_object_id = 1;
}

// A function-local static, built on first use and shared by all objects and tests.
SpoutScript& spout_script() {
    static SpoutScript script;
    return script;
}

void reset_spout_double() {
    // Assigning a default-constructed script restores every answer at once, including emptying the
    // optionals and the sender list.
    spout_script() = SpoutScript{};
    call_log().clear();
    next_object_id = 1;
}

}  // namespace test_support

using test_support::record;
using test_support::spout_script;

// The id is fixed at construction. name_handed_out owns the characters that GetSenderName's
// returned pointer refers to.
struct Spout::Impl {
    int id;
    std::string name_handed_out;
};

namespace {

// A null pointer is logged as a bare null, so a test can tell it apart from an empty name, which
// is logged as two quotes.
std::string quoted(const char* text) { return text ? "\"" + std::string(text) + "\"" : "null"; }
std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on a literal
// plus a temporary string at -O2.
static std::string prefix(int object_id) {
    std::string text = "#";
    text += std::to_string(object_id);
    text += ' ';
    return text;
}

// The post-increment gives the first object 1 and the next 2. The empty string starts
// name_handed_out.
Spout::Spout() : impl_(std::make_unique<Impl>(Impl{test_support::next_object_id++, {}})) {
    record(prefix(impl_->id) + "Spout()");
}

Spout::~Spout() { record(prefix(impl_->id) + "~Spout()"); }

void Spout::SetSenderName(const char* sender_name) {
    record(prefix(impl_->id) + "SetSenderName(" + quoted(sender_name) + ")");
}

bool Spout::SendTexture(unsigned int texture_id, unsigned int texture_target, unsigned int width, unsigned int height,
                        bool invert, unsigned int host_fbo) {
    // All six arguments are logged in decimal, with invert written as true or false.
    record(prefix(impl_->id) + "SendTexture(" + std::to_string(texture_id) + ", " + std::to_string(texture_target) +
           ", " + std::to_string(width) + ", " + std::to_string(height) + ", " + flag(invert) + ", " +
           std::to_string(host_fbo) + ")");
    return spout_script().send_result;
}

void Spout::ReleaseSender() { record(prefix(impl_->id) + "ReleaseSender()"); }

void Spout::SetReceiverName(const char* sender_name) {
    record(prefix(impl_->id) + "SetReceiverName(" + quoted(sender_name) + ")");
}

bool Spout::ReceiveTexture(unsigned int texture_id, unsigned int texture_target, bool invert, unsigned int host_fbo) {
    record(prefix(impl_->id) + "ReceiveTexture(" + std::to_string(texture_id) + ", " + std::to_string(texture_target) +
           ", " + flag(invert) + ", " + std::to_string(host_fbo) + ")");
    return spout_script().receive_result;
}

unsigned int Spout::GetSenderWidth() {
    record(prefix(impl_->id) + "GetSenderWidth()");
    return spout_script().sender_width;
}

unsigned int Spout::GetSenderHeight() {
    record(prefix(impl_->id) + "GetSenderHeight()");
    return spout_script().sender_height;
}

const char* Spout::GetSenderName() {
    record(prefix(impl_->id) + "GetSenderName()");
    if (!spout_script().sender_name) {
        return nullptr;
    }
    // The name is copied into this object. The pointer then stays valid after the script changes,
    // until the next GetSenderName on this object or its destruction.
    impl_->name_handed_out = *spout_script().sender_name;
    return impl_->name_handed_out.c_str();
}

bool Spout::IsUpdated() {
    record(prefix(impl_->id) + "IsUpdated()");
    return spout_script().updated;
}

void Spout::ReleaseReceiver() { record(prefix(impl_->id) + "ReleaseReceiver()"); }

std::vector<std::string> Spout::GetSenderList() {
    record(prefix(impl_->id) + "GetSenderList()");
    return spout_script().sender_list;
}

bool Spout::GetActiveSender(char* sender_name) {
    // The buffer must be at least 256 bytes and arrive zeroed.
    const bool zeroed = std::all_of(sender_name, sender_name + 256, [](char c) { return c == 0; });
    record(prefix(impl_->id) + "GetActiveSender(" + (zeroed ? "zeroed" : "dirty") + " buffer)");
    if (!spout_script().active_sender) {
        return false;
    }
    const std::string& name = *spout_script().active_sender;
    // Copies the name and its terminator, capped at 256 bytes. A 10-character name, for example,
    // writes 11 bytes.
    std::memcpy(sender_name, name.c_str(), std::min<std::size_t>(name.size() + 1, 256));
    return true;
}

bool Spout::GetSenderInfo(const char* sender_name, unsigned int& width, unsigned int& height, void*& share_handle,
                          unsigned long& format) {
    // Logs the values the caller passed in, with the handle shown only as handle or null, before
    // any of them is overwritten.
    record(prefix(impl_->id) + "GetSenderInfo(" + quoted(sender_name) + ", " + std::to_string(width) + ", " +
           std::to_string(height) + ", " + (share_handle ? "handle" : "null") + ", " + std::to_string(format) + ")");
    if (!spout_script().sender_info) {
        return false;
    }
    width = spout_script().sender_info->first;
    height = spout_script().sender_info->second;
    // The wrappers must ignore these.
    share_handle = &spout_script();
    format = 0x8058;
    return true;
}
