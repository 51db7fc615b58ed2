// The Spout object as a whole: its state made and dropped, why its latest
// call failed, and whether either half shares frames through the GPU.
#include <memory>

#include "Spout.h"
#include "spout_impl.h"

Spout::Spout() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is a complete type, as std::unique_ptr needs to destroy it.
Spout::~Spout() = default;

// True if either half is on the GPU path, so a sender copying through GL next to a receiver on the
// GPU still gives true.
bool Spout::GetGpuSharing() { return impl_->sender.gpu.active() || impl_->receiver.gpu.active(); }
// Only the receiver's refusal is reported. The pointer is into the stored string and holds only
// until that string changes or the object is destroyed.
const char* Spout::GetGpuSharingRefusal() const { return impl_->receiver.gpu.refusal().c_str(); }

// ---- why a call failed --------------------------------------------------------

SpoutStatus Spout::GetLastStatus() const { return impl_->last.status; }
// The pointer is into the last detail string, so it is good only until the next call that records
// a status replaces it.
const char* Spout::GetLastStatusDetail() const { return impl_->last.detail.c_str(); }

// Static, so it needs no object. Each enumerator maps to fixed text, and the switch has no
// default, so an unnamed value falls out to the line after it.
const char* Spout::StatusText(SpoutStatus status) {
    switch (status) {
        case SpoutStatus::Ok:
            return "success";
        case SpoutStatus::NoContext:
            return "no desktop OpenGL context is current on this thread";
        case SpoutStatus::BadTarget:
            return "the texture target is not GL_TEXTURE_2D";
        case SpoutStatus::NotATexture:
            return "the id does not name a GL_TEXTURE_2D texture";
        case SpoutStatus::TextureSizeMismatch:
            return "the texture's level 0 does not have the given size";
        case SpoutStatus::UnsupportedFormat:
            return "the texture's format cannot be shared";
        case SpoutStatus::BadFramebuffer:
            return "host_fbo is not a framebuffer";
        case SpoutStatus::NameEmpty:
            return "the sender name is empty";
        case SpoutStatus::NameTooLong:
            return "the sender name is longer than 255 bytes";
        case SpoutStatus::NameNotUtf8:
            return "the sender name is not valid UTF-8 (or holds a NUL)";
        case SpoutStatus::NameTaken:
            return "the name is used by another live sender";
        case SpoutStatus::TooManySenders:
            return "this process has as many senders as one process may";
        case SpoutStatus::RegistryFull:
            return "the registry of senders is full";
        case SpoutStatus::RegistryUnavailable:
            return "the registry of senders cannot be opened safely";
        case SpoutStatus::RegistryIncompatible:
            return "the registry of senders has another layout version";
        case SpoutStatus::SharedMemoryFailed:
            return "shared memory could not be had";
        case SpoutStatus::NoSender:
            return "there is no such live sender";
        case SpoutStatus::NoFrame:
            return "the sender has not published a frame yet";
        case SpoutStatus::UnusableFrame:
            return "the frame's description does not hold up";
        case SpoutStatus::FrameOvertaken:
            // The copy was retried, and the sender overwrote the frame during each attempt.
            return "the sender overwrote the frame during every copy attempt";
        case SpoutStatus::SenderUnreachable:
            return "the sender's frames cannot be opened from this process";
        case SpoutStatus::NullArgument:
            return "a required argument is null";
        case SpoutStatus::InvalidArgument:
            return "an argument is outside what the call accepts";
    }
    // Reached for a value that names no enumerator, such as one a C caller casts from an arbitrary
    // int.
    return "unknown status";
}
