/* The Vulkan side of bench/vulkan.py (built with the examples as vk_bench):
 *
 *   vk_bench send NAME WIDTH HEIGHT MEASURE_FROM SECONDS [FPS]
 *   vk_bench receive NAME WIDTH HEIGHT MEASURE_FROM SECONDS
 *   vk_bench copy WIDTH HEIGHT MEASURE_FROM SECONDS [FPS]
 *
 * send publishes an RGBA8 image as fast as it can (or FPS times a second); receive takes each new
 * frame into an image of its own; copy is the reference: one vkCmdCopyImage
 * between two of the program's own images, submitted and waited for, as a
 * caller copies a frame it owns. Each prints one JSON line: the wall time of
 * every call inside the window [MEASURE_FROM, MEASURE_FROM + SECONDS) of
 * CLOCK_MONOTONIC (Python's time.monotonic), the number of calls, and
 * whether the frames went through the GPU ring. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vk_headless.h"

/* Seconds of CLOCK_MONOTONIC as a double, in the same clock and unit as MEASURE_FROM, so the
   window bounds compare directly with it. */
static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* A growing list of call durations in milliseconds: count entries are in use out of capacity
   allocated, and a zeroed value is an empty list with no storage. */
typedef struct timings {
    double* ms;
    size_t count;
    size_t capacity;
} timings;

static void add(timings* t, double ms) {
    if (t->count == t->capacity) {
        /* Capacity starts at 1024 and doubles when full (1024, 2048, 4096), so each add costs
           amortised constant time; if realloc fails the process exits with status 1 and prints no
           JSON. */
        t->capacity = t->capacity ? t->capacity * 2 : 1024;
        t->ms = realloc(t->ms, t->capacity * sizeof *t->ms);
        if (!t->ms) exit(1);
    }
    t->ms[t->count++] = ms;
}

/* Writes the whole result as one JSON line; the error is quoted when given and a bare null
   otherwise, so "send failed" becomes "error": "send failed". */
static void print(const timings* t, bool gpu, const char* error) {
    printf("{\"times_ms\": [");
    for (size_t i = 0; i < t->count; ++i) printf("%s%.4f", i ? ", " : "", t->ms[i]);
    printf("], \"count\": %zu, \"gpu\": %s, \"error\": %s%s%s}\n", t->count, gpu ? "true" : "false", error ? "\"" : "",
           error ? error : "null", error ? "\"" : "");
}

/* Records one full-image copy in the shared command buffer, submits it and blocks on the fence, so
   the time taken around it covers recording, submission and the GPU work; both images start in
   GENERAL and are left in GENERAL. */
static bool copy_once(vk_headless* vk, const vk_picture* from, const vk_picture* to) {
    VkCommandBufferBeginInfo begin = {.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                      .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
    if (vkResetCommandBuffer(vk->commands, 0) != VK_SUCCESS ||
        vkBeginCommandBuffer(vk->commands, &begin) != VK_SUCCESS) {
        return false;
    }
    /* Index 0 moves the source and index 1 the destination from GENERAL into the layouts
       vkCmdCopyImage needs, making earlier writes visible to the transfer. */
    VkImageMemoryBarrier barriers[2];
    for (int i = 0; i < 2; ++i) {
        barriers[i] = (VkImageMemoryBarrier){
            .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
            .srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT,
            .dstAccessMask = i ? VK_ACCESS_TRANSFER_WRITE_BIT : VK_ACCESS_TRANSFER_READ_BIT,
            .oldLayout = VK_IMAGE_LAYOUT_GENERAL,
            .newLayout = i ? VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = i ? to->image : from->image,
            .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
    }
    vkCmdPipelineBarrier(vk->commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, NULL,
                         0, NULL, 2, barriers);
    const VkImageCopy region = {.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                .dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                .extent = {from->width, from->height, 1}};
    vkCmdCopyImage(vk->commands, from->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, to->image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    /* The same two barriers reversed, back to GENERAL, so the next iteration's first barrier finds
       the layout it names. */
    for (int i = 0; i < 2; ++i) {
        barriers[i].oldLayout = barriers[i].newLayout;
        barriers[i].newLayout = VK_IMAGE_LAYOUT_GENERAL;
        barriers[i].srcAccessMask = barriers[i].dstAccessMask;
        barriers[i].dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    }
    vkCmdPipelineBarrier(vk->commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, NULL,
                         0, NULL, 2, barriers);
    if (vkEndCommandBuffer(vk->commands) != VK_SUCCESS) return false;
    VkSubmitInfo submit = {
        .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO, .commandBufferCount = 1, .pCommandBuffers = &vk->commands};
    /* The fence stays signalled after each wait, so it is reset before the next submit; the chain
       stops at the first failing step and returns false. */
    return vkResetFences(vk->device, 1, &vk->fence) == VK_SUCCESS &&
           vkQueueSubmit(vk->queue, 1, &submit, vk->fence) == VK_SUCCESS &&
           vkWaitForFences(vk->device, 1, &vk->fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
}

int main(int argc, char** argv) {
    /* argc counts the program name: copy takes 6 (vk_bench copy W H FROM SECS) or 7 with FPS; send
       and receive add NAME and take 7 or 8. */
    const bool copy = (argc == 6 || argc == 7) && strcmp(argv[1], "copy") == 0;
    if (!copy && argc != 7 && argc != 8) {
        fprintf(stderr,
                "usage: vk_bench send|receive NAME WIDTH HEIGHT MEASURE_FROM SECONDS\n"
                "       vk_bench copy WIDTH HEIGHT MEASURE_FROM SECONDS\n");
        return 2;
    }
    const int first = copy ? 2 : 3;
    const uint32_t width = (uint32_t)strtoul(argv[first], NULL, 10);
    const uint32_t height = (uint32_t)strtoul(argv[first + 1], NULL, 10);
    /* The window is [from, until): MEASURE_FROM 100.0 and SECONDS 5 give until 105.0; the loops
       run until then but time only calls that start at or after 100.0, so earlier calls warm up. */
    const double from = strtod(argv[first + 2], NULL), until = from + strtod(argv[first + 3], NULL);
    vk_headless vk;
    if (!vk_headless_open(&vk)) return 1;
    vk_picture image, other;
    if (!vk_picture_create(&vk, &image, width, height, VK_FORMAT_R8G8B8A8_UNORM, 4) ||
        !vk_picture_create(&vk, &other, width, height, VK_FORMAT_R8G8B8A8_UNORM, 4)) {
        /* A JSON line is printed even on failure, with no times and an error, so the reader always
           gets one. */
        print(&(timings){0}, false, "no images");
        return 1;
    }
    timings t = {0};
    const char* error = NULL;
    bool gpu = false;
    /* FPS is the optional last argument, argv[6] for copy and argv[7] for send and receive;
       receive never uses period. */
    const char* fps = copy ? (argc == 7 ? argv[6] : NULL) : (argc == 8 ? argv[7] : NULL);
    /* FPS 60 gives about 0.01667 s; no FPS, 0, a negative or an unparsable value give 0, which
       means no pacing. */
    const double period = fps && atof(fps) > 0 ? 1.0 / atof(fps) : 0;
    /* Deadlines advance from this start by one period each, so a late frame does not push later
       deadlines back. */
    double next = now_s();
    if (copy) {
        double now;
        while ((now = now_s()) < until) {
            if (period > 0) {
                next += period;
                /* Sleeps in 0.2 ms steps until the deadline, then rereads now so the pause stays
                   out of the timed span. */
                while (now_s() < next) {
                    const struct timespec pause = {0, 200000};
                    nanosleep(&pause, NULL);
                }
                now = now_s();
            }
            if (!copy_once(&vk, &image, &other)) {
                error = "the copy failed";
                break;
            }
            /* Only the copy is timed, in milliseconds, and only when it began inside the window. */
            if (now >= from) add(&t, (now_s() - now) * 1e3);
        }
    } else {
        const spout_vk_device device = vk_headless_describe(&vk);
        /* A null handle means the library cannot share on this device, which is reported as the
           JSON error. */
        spout_vk_handle* share = spout_vk_create(&device);
        if (!share) {
            print(&t, false, "no sharing on this device");
            return 1;
        }
        if (strcmp(argv[1], "send") == 0) {
            spout_vk_set_sender_name(share, argv[2]);
            double now;
            while ((now = now_s()) < until) {
                if (period > 0) {
                    next += period;
                    while (now_s() < next) {
                        const struct timespec pause = {0, 200000};
                        nanosleep(&pause, NULL);
                    }
                    now = now_s();
                }
                if (!spout_vk_send_image(share, image.image, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, width,
                                         height, VK_NULL_HANDLE, 0)) {
                    error = "send failed";
                    break;
                }
                if (now >= from) add(&t, (now_s() - now) * 1e3);
            }
            gpu = spout_vk_gpu_sharing(share);
        } else {
            spout_vk_set_receiver_name(share, argv[2]);
            bool all_gpu = true;
            while (now_s() < until) {
                /* Anything but a new frame, a timeout included, goes back to the deadline check;
                   the clock starts only after a frame is announced, so the wait is not timed. */
                if (spout_vk_wait_for_frame(share, 100) != SPOUT_WAIT_NEW_FRAME) continue;
                const double start = now_s();
                if (!spout_vk_receive_image(share, image.image, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM,
                                            width, height, NULL)) {
                    /* A refused receive is skipped, not reported: receive never sets error. */
                    continue;
                }
                if (start >= from) {
                    add(&t, (now_s() - start) * 1e3);
                    all_gpu = all_gpu && spout_vk_gpu_sharing(share);
                }
            }
            /* True only if at least one frame was timed and every timed frame reported GPU
               sharing. */
            gpu = t.count > 0 && all_gpu;
        }
        spout_vk_destroy(share);
    }
    print(&t, gpu, error);
    free(t.ms);
    vk_picture_destroy(&vk, &image);
    vk_picture_destroy(&vk, &other);
    vk_headless_close(&vk);
    return error ? 1 : 0;
}
