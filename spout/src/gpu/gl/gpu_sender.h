// The sender's GPU path: a ring of textures in exported GPU memory, one per
// frame slot, that receivers on the same device import once per geometry.
// Per frame the caller's texture is copied into the ring on the GPU, read
// back into the slot only while some receiver needs pixels, and published
// through the slot's seqlock as on the memory path.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "gl/capabilities.h"
#include "gl/publish_texture.h"
#include "shm/outcome.h"
#include "shm/sender_channel.h"

namespace spout::gpu {

class GpuSender {
public:
    GpuSender();
    ~GpuSender();
    GpuSender(const GpuSender&) = delete;
    GpuSender& operator=(const GpuSender&) = delete;

    enum class Result {
        published,    // the frame is published (ring, and pixels if needed)
        not_offered,  // no GPU path for this frame (or the request is invalid):
                      // the memory path publishes it or says why not
        refused,      // the channel refused the frame (`outcome` says why): nothing published
    };
    // As gl::publish_texture, with the frame also in the ring.
    Result publish(shm::SenderChannel& channel, const gl::PublishRequest& request, const gl::Capabilities& capabilities,
                   std::vector<std::byte>& row_scratch, shm::Outcome& outcome);

    // Whether the latest frame went to a ring that receivers can import.
    bool active() const;
    std::size_t gpu_receivers() const;
    // Drops the ring and its socket. The GL objects are deleted only when
    // the context they were made in is current; otherwise they go with it.
    void release();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace spout::gpu
