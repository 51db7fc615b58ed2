// vemo._native: the few library calls the vemo package needs, on memory
// images. The package checks and explains its callers' input; this part
// only refuses what would make the library touch memory outside a buffer.
#include <pybind11/pybind11.h>

#include "Spout.h"
#include "frame_block.h"
#include "image_receiver.h"
#include "image_sender.h"
#include "rules.h"
#include "sender_list.h"
#include "texture_receiver.h"
#include "texture_sender.h"

namespace py = pybind11;

PYBIND11_MODULE(_native, module) {
    module.doc() = "Memory images through the texture-sharing library (used by the vemo package)";
    using Layout = PixelLayout;
    for (const auto& [name, layout] : {std::pair{"RGBA8", Layout::RGBA8},
                                       {"BGRA8", Layout::BGRA8},
                                       {"RGBX8", Layout::RGBX8},
                                       {"BGRX8", Layout::BGRX8},
                                       {"RGB8", Layout::RGB8},
                                       {"BGR8", Layout::BGR8},
                                       {"GRAY8", Layout::GRAY8},
                                       {"RGBA16F", Layout::RGBA16F},
                                       {"RGBA32F", Layout::RGBA32F}}) {
        module.attr(name) = static_cast<unsigned int>(layout);
    }
    vemo_native::register_frame_block(module);
    vemo_native::register_image_sender(module);
    vemo_native::register_image_receiver(module);
    vemo_native::register_texture_receiver(module);
    vemo_native::register_texture_sender(module);
    vemo_native::register_sender_list(module);
    vemo_native::register_rules(module);
    // Why a wait returned (the library's FrameWait values).
    for (const auto& [name, outcome] : {std::pair{"WAIT_NEW_FRAME", FrameWait::NewFrame},
                                        {"WAIT_TIMEOUT", FrameWait::Timeout},
                                        {"WAIT_SENDER_GONE", FrameWait::SenderGone},
                                        {"WAIT_CANCELLED", FrameWait::Cancelled},
                                        {"WAIT_ERROR", FrameWait::Error}}) {
        module.attr(name) = static_cast<int>(outcome);
    }
    module.attr("DEFAULT_SYNC_TIMEOUT_MS") = Spout::kDefaultFrameSyncTimeoutMs;
}
