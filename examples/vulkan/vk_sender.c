/* vk_sender NAME WIDTH HEIGHT FRAMES [FORMAT]
 *
 * Publishes FRAMES frames from a Vulkan image, about 60 a second: frame n
 * holds (x & 255, y & 255, n & 255, 255) at pixel (x, y), row y = 0 at the
 * top of the picture. FORMAT is rgba8 (the default), rgba16f or rgba32f
 * (the same values as numbers) or rgb10a2 (x & 1023, y & 1023, n & 1023, 3).
 * Prints "ready" after the first send, and "gpu receivers N" whenever the
 * number of receivers that take the frames from the GPU ring changes. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vk_headless.h"

/* Builds each frame's test pattern directly in the picture's mapped buffer, copies it into the
   Vulkan image with vk_picture_upload, then hands that image to the library, which keeps it in
   VK_IMAGE_LAYOUT_GENERAL. The order fill, upload, send is repeated for every frame, so the
   library always sees the image with the frame number just written. Pacing uses an absolute
   deadline that advances by one frame period. A late frame therefore shortens the next wait rather
   than shifting every later frame. */
static uint16_t half_of_integer(uint32_t v) { /* exact for 0..2047 */
    if (v == 0) return 0;
    int e = 0;
    while ((v >> (e + 1)) != 0) ++e;
    /* Biased exponent e + 15 and the bits below the top one as the mantissa; for v = 5, e = 2
       gives (17 << 10) | 0x100 = 0x4500, which is half 5.0. */
    return (uint16_t)(((e + 15) << 10) | ((v << (10 - e)) & 0x3ff));
}

static void fill(vk_picture* picture, const char* format, uint32_t n) {
    for (uint32_t y = 0; y < picture->height; ++y) {
        for (uint32_t x = 0; x < picture->width; ++x) {
            /* Pixel index in a packed, top-row-first layout; each branch scales it by its own
               texel size. */
            const size_t i = (size_t)y * picture->width + x;
            if (strcmp(format, "rgba16f") == 0) {
                uint16_t* p = (uint16_t*)picture->pixels + i * 4;
                p[0] = half_of_integer(x & 255);
                p[1] = half_of_integer(y & 255);
                p[2] = half_of_integer(n & 255);
                p[3] = 0x3c00; /* 1.0 */
            } else if (strcmp(format, "rgba32f") == 0) {
                float* p = (float*)picture->pixels + i * 4;
                p[0] = (float)(x & 255);
                p[1] = (float)(y & 255);
                p[2] = (float)(n & 255);
                p[3] = 1.0f;
            } else if (strcmp(format, "rgb10a2") == 0) {
                ((uint32_t*)picture->pixels)[i] = (x & 1023) | (y & 1023) << 10 | (n & 1023) << 20 | 3u << 30;
            } else {
                uint8_t* p = (uint8_t*)picture->pixels + i * 4;
                /* The casts keep the low 8 bits, the same as & 255 in the other branches. */
                p[0] = (uint8_t)x;
                p[1] = (uint8_t)y;
                p[2] = (uint8_t)n;
                p[3] = 255;
            }
        }
    }
}

static void sleep_until(struct timespec* next) {
    /* One sixtieth of a second in nanoseconds, added to the previous deadline rather than to the
       current time. */
    next->tv_nsec += 16666667;
    /* Carries whole seconds so tv_nsec stays below 10^9, as clock_nanosleep requires. */
    if (next->tv_nsec >= 1000000000) {
        next->tv_nsec -= 1000000000;
        ++next->tv_sec;
    }
    /* If the deadline has already passed, the call returns without sleeping. */
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, next, NULL);
}

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: vk_sender NAME WIDTH HEIGHT FRAMES [rgba8|rgba16f|rgba32f|rgb10a2]\n");
        return 2;
    }
    const char* name = argv[1];
    /* Text that is not a number parses as 0, which the range check below rejects. */
    const long width = strtol(argv[2], NULL, 10), height = strtol(argv[3], NULL, 10);
    const long frames = strtol(argv[4], NULL, 10);
    const char* format = argc == 6 ? argv[5] : "rgba8";
    VkFormat vk_format = VK_FORMAT_R8G8B8A8_UNORM;
    /* rgba8 and rgb10a2 both use 4 bytes per texel; only the float formats change this. */
    uint32_t bytes_per_pixel = 4;
    if (strcmp(format, "rgba16f") == 0) {
        vk_format = VK_FORMAT_R16G16B16A16_SFLOAT;
        bytes_per_pixel = 8;
    } else if (strcmp(format, "rgba32f") == 0) {
        vk_format = VK_FORMAT_R32G32B32A32_SFLOAT;
        bytes_per_pixel = 16;
    } else if (strcmp(format, "rgb10a2") == 0) {
        vk_format = VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    } else if (strcmp(format, "rgba8") != 0) {
        fprintf(stderr, "unknown format %s\n", format);
        return 2;
    }
    if (width < 1 || height < 1 || width > 16384 || height > 16384 || frames < 1) {
        fprintf(stderr, "WIDTH and HEIGHT must be 1..16384, FRAMES at least 1\n");
        return 2;
    }
    vk_headless vk;
    if (!vk_headless_open(&vk)) return 1;
    const spout_vk_device device = vk_headless_describe(&vk);
    spout_vk_handle* share = spout_vk_create(&device);
    vk_picture picture;
    if (!share || !vk_picture_create(&vk, &picture, (uint32_t)width, (uint32_t)height, vk_format, bytes_per_pixel)) {
        fprintf(stderr, "the Vulkan device cannot be used for sharing\n");
        return 1;
    }
    spout_vk_set_sender_name(share, name);
    int status = 0;
    unsigned gpu_receivers = 0;
    struct timespec next;
    /* Starting deadline; the first frame is sent at once and the first wait ends one period later. */
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long n = 0; n < frames; ++n) {
        fill(&picture, format, (uint32_t)n);
        if (!vk_picture_upload(&vk, &picture)) {
            fprintf(stderr, "the upload of frame %ld failed\n", n);
            status = 1;
            break;
        }
        if (!spout_vk_send_image(share, picture.image, VK_IMAGE_LAYOUT_GENERAL, vk_format, (uint32_t)width,
                                 (uint32_t)height, VK_NULL_HANDLE, SPOUT_FRAME_SYNC_DEFAULT_TIMEOUT_MS)) {
            fprintf(stderr, "send failed: %s %s\n", spout_status_text(spout_vk_last_status(share)),
                    spout_vk_last_status_detail(share));
            status = 1;
            break;
        }
        if (n == 0) printf("ready\n");
        /* The count starts at 0, so a line is printed only once a receiver has taken frames
           through the GPU ring. */
        const unsigned now = spout_vk_gpu_receivers(share);
        if (now != gpu_receivers) printf("gpu receivers %u\n", now);
        gpu_receivers = now;
        /* Flushed on every frame so that a process reading through a pipe sees each line as soon
           as it is printed. */
        fflush(stdout);
        sleep_until(&next);
    }
    spout_vk_destroy(share);
    vk_picture_destroy(&vk, &picture);
    vk_headless_close(&vk);
    if (vk_headless_messages() != 0 && status == 0) status = 3;
    return status;
}
