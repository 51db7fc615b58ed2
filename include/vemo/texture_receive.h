// Receiving the newest frame into a caller's texture, as both texture
// receivers do it (_vemo_core's ReceiverWrapper and vemo.TextureReceiver):
// the library call with its fixed arguments, then the sender's size, which
// the library reports also for a receive that failed.
#pragma once

#include "Spout.h"
#include "vemo/library_call_constants.h"

namespace vemo {

struct TextureReceipt {
    bool received = false;
    unsigned int sender_width = 0;
    unsigned int sender_height = 0;
};

inline TextureReceipt receive_into_texture(Spout& spout, unsigned int texture_id) {
    TextureReceipt receipt;
    receipt.received = spout.ReceiveTexture(texture_id, kTextureTarget2D, kInvertFrame, kHostFramebuffer);
    receipt.sender_width = spout.GetSenderWidth();
    receipt.sender_height = spout.GetSenderHeight();
    return receipt;
}

}  // namespace vemo
