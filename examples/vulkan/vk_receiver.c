/* vk_receiver NAME OUT.rgba
 *
 * Waits up to 10 s for a frame of the sender NAME, receives the first one
 * into a Vulkan image of its size and format, and writes its texels to
 * OUT.rgba (raw, top row first: RGBA8 for RGBA8 frames). Prints
 * "received WxH via gpu" or "received WxH via memory" and exits 0; exits 1
 * with a reason otherwise.
 *
 * A receiver reads the shared-memory copy until the sender has handed over
 * its GPU ring, which takes one of the sender's frames: a first frame that
 * came through memory is kept only when no frame comes through the GPU in
 * the next second. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "vk_headless.h"

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static uint32_t bytes_per_pixel(VkFormat format) {
    switch (format) {
        case VK_FORMAT_R8_UNORM:
            return 1;
        case VK_FORMAT_R8G8_UNORM:
        case VK_FORMAT_R16_SFLOAT:
            return 2;
        case VK_FORMAT_R16G16B16A16_SFLOAT:
        case VK_FORMAT_R16G16B16A16_UNORM:
        case VK_FORMAT_R32G32_SFLOAT:
            return 8;
        case VK_FORMAT_R32G32B32A32_SFLOAT:
            return 16;
        default:
            return 4;
    }
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: vk_receiver NAME OUT.rgba\n");
        return 2;
    }
    vk_headless vk;
    if (!vk_headless_open(&vk)) return 1;
    const spout_vk_device device = vk_headless_describe(&vk);
    spout_vk_handle* share = spout_vk_create(&device);
    if (!share) {
        fprintf(stderr, "the Vulkan device cannot be used for sharing\n");
        return 1;
    }
    spout_vk_set_receiver_name(share, argv[1]);
    vk_picture picture = {0};
    bool received = false, via_gpu = false;
    double gpu_deadline = 0;
    const char* reason = "no frame within 10 s";
    const double deadline = now_s() + 10.0;
    while (now_s() < deadline && !(received && now_s() > gpu_deadline)) {
        const double left = deadline - now_s();
        const spout_wait_result waited = spout_vk_wait_for_frame(share, (unsigned)(left * 1000) + 1);
        if (waited != SPOUT_WAIT_NEW_FRAME && waited != SPOUT_WAIT_SENDER_GONE) continue;
        spout_vk_frame_info info = {0};
        if (spout_vk_receive_image(share, picture.image, VK_IMAGE_LAYOUT_GENERAL, picture.format, picture.width,
                                   picture.height, &info)) {
            if (spout_vk_gpu_sharing(share)) {
                received = true;
                via_gpu = true;
                break;
            }
            if (!received) {
                /* Kept in the buffer until a frame through the GPU replaces it. */
                if (!vk_picture_download(&vk, &picture)) break;
                received = true;
                gpu_deadline = now_s() + 1.0;
            }
            if (now_s() > gpu_deadline) break;
            continue;
        }
        const spout_status why = spout_vk_last_status(share);
        if (why == SPOUT_STATUS_TEXTURE_SIZE_MISMATCH ||
            (why == SPOUT_STATUS_UNSUPPORTED_FORMAT && info.format != VK_FORMAT_UNDEFINED) ||
            (why == SPOUT_STATUS_NULL_ARGUMENT && info.width != 0)) {
            /* An image of the frame's size and format, then again (a frame
             * kept from memory stays what is written). */
            if (received) break;
            if (picture.image) vk_picture_destroy(&vk, &picture);
            if (!vk_picture_create(&vk, &picture, info.width, info.height, info.format, bytes_per_pixel(info.format))) {
                reason = "no image of the frame's size could be made";
                break;
            }
            continue;
        }
        reason = spout_status_text(why);
        /* No frame yet, or one not yet readable here: wait for the next. */
        struct timespec pause = {0, 2000000};
        nanosleep(&pause, NULL);
    }
    int status = 1;
    if (received && (!via_gpu || vk_picture_download(&vk, &picture))) {
        FILE* out = fopen(argv[2], "wb");
        if (out && fwrite(picture.pixels, 1, picture.bytes, out) == picture.bytes && fclose(out) == 0) {
            printf("received %ux%u via %s\n", picture.width, picture.height, via_gpu ? "gpu" : "memory");
            status = 0;
        } else {
            reason = "OUT.rgba could not be written";
        }
    }
    if (status != 0) fprintf(stderr, "vk_receiver: %s\n", reason);
    spout_vk_destroy(share);
    if (picture.image) vk_picture_destroy(&vk, &picture);
    vk_headless_close(&vk);
    if (vk_headless_messages() != 0 && status == 0) status = 3;
    return status;
}
