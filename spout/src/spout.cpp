// Placeholder implementation: no sender exists and every transfer reports
// failure, so that everything linking the library gets honest answers until
// the shared-memory and OpenGL layers are wired in.
#include "Spout.h"

#include <cstring>
#include <string>

struct Spout::Impl {
    std::string sender_name;
    std::string receiver_name;
};

Spout::Spout() : impl_(std::make_unique<Impl>()) {}
Spout::~Spout() = default;

void Spout::SetSenderName(const char* sender_name) { impl_->sender_name = sender_name ? sender_name : ""; }
bool Spout::SendTexture(unsigned int, unsigned int, unsigned int, unsigned int, bool, unsigned int) { return false; }
void Spout::ReleaseSender() {}

void Spout::SetReceiverName(const char* sender_name) { impl_->receiver_name = sender_name ? sender_name : ""; }
bool Spout::ReceiveTexture(unsigned int, unsigned int, bool, unsigned int) { return false; }
unsigned int Spout::GetSenderWidth() { return 0; }
unsigned int Spout::GetSenderHeight() { return 0; }
const char* Spout::GetSenderName() { return nullptr; }
bool Spout::IsUpdated() { return false; }
void Spout::ReleaseReceiver() {}

std::vector<std::string> Spout::GetSenderList() { return {}; }
bool Spout::GetActiveSender(char*) { return false; }
bool Spout::GetSenderInfo(const char*, unsigned int&, unsigned int&, void*&, unsigned long&) { return false; }
