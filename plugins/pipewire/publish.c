/* One vemo sender as a PipeWire Video/Source node.
 *
 * The node drives its own graph cycles: each vemo frame is copied once, from
 * the library's slot straight into a dequeued PipeWire buffer, and the cycle
 * is triggered. A thread of the publisher's own blocks in the library's frame
 * wait, so frames move as they are published, with no polling; the
 * PipeWire side is touched only under the thread loop's lock, and never
 * waited on beyond a bounded renegotiation. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "mirror.h"

struct publisher {
    struct app* app;
    char sender[SPOUT_MAX_NAME_BYTES + 1];
    spout_handle* rx;
    struct pw_stream* stream;
    struct spa_hook listener;
    pthread_t thread;
    bool thread_started;
    atomic_bool stopping;
    atomic_bool finished;

    /* Under the loop lock. */
    uint32_t offer_width, offer_height, offer_gl;
    bool negotiated;
    uint32_t format, width, height, stride;
    enum pw_stream_state state;
    /* DMA-BUF: the modifiers the exporter makes, whether the offer lists
     * them, whether the negotiated buffers are DMA-BUFs, and whether an
     * export failed, after which the node offers memfds alone. */
    uint64_t modifiers[4];
    size_t modifier_count;
    bool offered_dmabuf, dmabuf, export_failed;

    /* The publisher's thread alone. */
    uint64_t sent, dropped;
};

/* Under the loop lock: announces the formats for frames of the offered
 * size and GL format, DMA-BUF first while the exporter can make them;
 * `fixate` first of all when the producer fixates on a modifier. */
static void announce(struct publisher* p, const struct spa_pod* fixate_on) {
    const struct spa_pod* params[3];
    size_t n = 0;
    if (fixate_on) params[n++] = fixate_on;
    const size_t modifiers = p->export_failed ? 0 : p->modifier_count;
    uint8_t storage[2048];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    n += vemo_pw_publish_formats(&b, p->offer_width, p->offer_height, p->offer_gl, p->modifiers, modifiers, &params[n]);
    p->offered_dmabuf = modifiers > 0;
    pw_stream_update_params(p->stream, params, (uint32_t)n);
}

static void on_state_changed(void* data, enum pw_stream_state old, enum pw_stream_state state, const char* error) {
    (void)old;
    struct publisher* p = data;
    p->state = state;
    if (state == PW_STREAM_STATE_ERROR) {
        fprintf(stderr, "vemo-pipewire: the node of sender '%s' failed: %s\n", p->sender, error ? error : "");
    }
    pw_thread_loop_signal(p->app->loop, false);
}

static void on_param_changed(void* data, uint32_t id, const struct spa_pod* param) {
    struct publisher* p = data;
    if (id != SPA_PARAM_Format) return;
    p->negotiated = false;
    if (param == NULL) {
        pw_thread_loop_signal(p->app->loop, false);
        return;
    }
    uint64_t modifier = 0;
    const enum vemo_pw_memory memory =
        vemo_pw_negotiated_memory(param, p->modifiers, p->export_failed ? 0 : p->modifier_count, &modifier);
    if (memory == VEMO_PW_DMABUF_FIXATE) {
        /* The consumers left the modifier to this side: fixate on ours,
         * the offer before it staying as it was for the ones to come. */
        uint32_t spa_format = 0;
        struct spa_rectangle size = {0};
        if (spa_pod_parse_object(param, SPA_TYPE_OBJECT_Format, NULL, SPA_FORMAT_VIDEO_format, SPA_POD_Id(&spa_format),
                                 SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size)) < 0) {
            pw_stream_set_error(p->stream, -EINVAL, "not a raw video format");
            return;
        }
        uint8_t storage[512];
        struct spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        announce(p, vemo_pw_fixated_format(&b, size.width, size.height, spa_format, modifier));
        return;
    }
    if (memory == VEMO_PW_DMABUF_NONE) {
        /* A modifier this side cannot make: memfds, which every consumer takes. */
        p->export_failed = true;
        announce(p, NULL);
        return;
    }
    p->dmabuf = memory == VEMO_PW_DMABUF;
    struct spa_video_info_raw info;
    uint32_t media_type, media_subtype;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
        media_subtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0) {
        pw_stream_set_error(p->stream, -EINVAL, "not a raw video format");
        return;
    }
    const uint32_t bpp = vemo_pw_bytes_per_pixel(info.format);
    const uint64_t stride = (uint64_t)info.size.width * bpp;
    const uint64_t size = stride * info.size.height;
    if (bpp == 0 || info.size.width == 0 || info.size.height == 0 || size > INT32_MAX) {
        pw_stream_set_error(p->stream, -EINVAL, "a format this node does not offer");
        return;
    }
    p->format = info.format;
    p->width = info.size.width;
    p->height = info.size.height;
    p->stride = (uint32_t)stride;

    uint8_t storage[1024];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const struct spa_pod* params[2];
    params[0] = spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int((int32_t)size), SPA_PARAM_BUFFERS_stride, SPA_POD_Int((int32_t)stride), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int(1 << (p->dmabuf ? SPA_DATA_DmaBuf : SPA_DATA_MemFd)));
    params[1] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                           SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                                           SPA_POD_Int(sizeof(struct spa_meta_header)));
    pw_stream_update_params(p->stream, params, 2);
    p->negotiated = true;
    pw_thread_loop_signal(p->app->loop, false);
}

/* Each buffer is a sealed memfd of its own, made here (for DMA-BUFs: the
 * memfd's pages, exported by udmabuf, which takes whole pages). PipeWire 0.3.65's
 * own allocation packs all buffers into one block whose spacing can be
 * shorter than a frame whose size is no multiple of its alignment: the busy
 * counter a consumer decrements then lands inside the previous buffer's
 * pixels (seen here with pipewiresrc at 33x17). */
static void on_add_buffer(void* data, struct pw_buffer* buffer) {
    struct publisher* p = data;
    struct spa_data* d = &buffer->buffer->datas[0];
    const uint32_t wanted = p->dmabuf ? SPA_DATA_DmaBuf : SPA_DATA_MemFd;
    if (buffer->buffer->n_datas < 1 || (d->type & (1u << wanted)) == 0) return;
    uint32_t size = p->stride * p->height;
    if (p->dmabuf) {
        const uint32_t page = (uint32_t)sysconf(_SC_PAGESIZE);
        size = (size + page - 1) / page * page; /* size < INT32_MAX: no overflow */
    }
    const int fd = memfd_create("vemo-pipewire", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return;
    void* mapped = MAP_FAILED;
    if (ftruncate(fd, size) == 0 && fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) == 0) {
        mapped = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    int handed = fd;
    if (mapped != MAP_FAILED && p->dmabuf && p->export_failed) {
        munmap(mapped, size); /* one failed already: the memfd offer is on its way */
        mapped = MAP_FAILED;
    } else if (mapped != MAP_FAILED && p->dmabuf) {
        /* The DMA-BUF holds the pages; the memfd's mapping is where the
         * copy writes them. */
        handed = vemo_pw_export_dmabuf(fd, size);
        close(fd);
        if (handed < 0) {
            fprintf(stderr, "vemo-pipewire: cannot export a DMA-BUF for '%s' (%s): falling back to memfds\n", p->sender,
                    strerror(-handed));
            p->export_failed = true;
            munmap(mapped, size);
            mapped = MAP_FAILED;
        }
    }
    if (mapped == MAP_FAILED) {
        if (handed >= 0) close(handed);
        return; /* the buffer stays without memory; deliver() skips such a buffer */
    }
    d->type = wanted;
    d->flags = SPA_DATA_FLAG_READWRITE;
    d->fd = handed;
    d->mapoffset = 0;
    d->maxsize = size;
    d->data = mapped;
}

static void on_remove_buffer(void* data, struct pw_buffer* buffer) {
    (void)data;
    struct spa_data* d = &buffer->buffer->datas[0];
    if (buffer->buffer->n_datas < 1 || (d->type != SPA_DATA_MemFd && d->type != SPA_DATA_DmaBuf) || d->data == NULL)
        return;
    munmap(d->data, d->maxsize);
    close((int)d->fd);
    d->data = NULL;
}

static const struct pw_stream_events kStreamEvents = {
    PW_VERSION_STREAM_EVENTS,    .state_changed = on_state_changed, .param_changed = on_param_changed,
    .add_buffer = on_add_buffer, .remove_buffer = on_remove_buffer,
};

/* Under the loop lock: offers frames of this size and format from now on. */
static void offer(struct publisher* p, const spout_frame_info* info) {
    p->offer_width = info->width;
    p->offer_height = info->height;
    p->offer_gl = info->gl_internal_format;
    announce(p, NULL);
}

/* Under the loop lock: whether the negotiated format carries this frame. */
static bool carries(const struct publisher* p, const spout_frame_info* info) {
    uint32_t formats[2];
    const size_t count = vemo_pw_offer_for(info->gl_internal_format, formats);
    bool offered = false;
    for (size_t i = 0; i < count; ++i) offered = offered || formats[i] == p->format;
    return p->negotiated && offered && p->width == info->width && p->height == info->height;
}

/* Copies the newest frame into one buffer and hands it to the graph. */
static void deliver(struct publisher* p, const spout_frame_info* info) {
    struct pw_thread_loop* loop = p->app->loop;
    pw_thread_loop_lock(loop);
    /* A new size or format, or DMA-BUFs that could not be made after all
     * (the memfd offer then replaces the DMA-BUF one). */
    if (p->offer_width != info->width || p->offer_height != info->height || p->offer_gl != info->gl_internal_format ||
        (p->export_failed && p->offered_dmabuf)) {
        const bool watched = p->negotiated;
        offer(p, info);
        /* A consumer that was taking frames gets this very frame at the new
         * size once it has agreed to it; a node nobody watches has nothing
         * to wait for. The wait is bounded: a consumer that does not answer
         * costs this frame, not the sender. */
        if (watched) {
            struct timespec deadline;
            pw_thread_loop_get_time(loop, &deadline, 500 * SPA_NSEC_PER_MSEC);
            while (!carries(p, info) && !atomic_load(&p->stopping) && !atomic_load(&p->app->disconnected)) {
                if (pw_thread_loop_timed_wait_full(loop, &deadline) != 0) break;
            }
        }
    }
    if (!carries(p, info) || p->state != PW_STREAM_STATE_STREAMING) {
        pw_thread_loop_unlock(loop);
        return; /* no consumer: nobody misses the frame */
    }
    struct pw_buffer* buffer = pw_stream_dequeue_buffer(p->stream);
    const uint32_t format = p->format, width = p->width, height = p->height, stride = p->stride;
    pw_thread_loop_unlock(loop);
    if (buffer == NULL) {
        /* Every buffer is still with a consumer: that consumer misses this
         * frame; the sender and the other consumers do not wait. */
        ++p->dropped;
        return;
    }

    struct spa_buffer* spa = buffer->buffer;
    struct spa_data* d = &spa->datas[0];
    spout_frame_info got = {0};
    const uint64_t bytes = (uint64_t)stride * height;
    bool copied = false;
    if (spa->n_datas >= 1 && d->data != NULL && d->maxsize >= bytes) {
        copied = spout_receive_image(p->rx, d->data, width, height, vemo_pw_layout_of(format), (ptrdiff_t)stride,
                                     SPOUT_ROWS_TOP_FIRST, &got);
    }
    if (copied) {
        d->chunk->offset = 0;
        d->chunk->size = (uint32_t)bytes;
        d->chunk->stride = (int32_t)stride;
        d->chunk->flags = SPA_CHUNK_FLAG_NONE;
        struct spa_meta_header* header = spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof *header);
        if (header) {
            header->flags = 0;
            header->offset = 0;
            header->pts = got.publish_time_ns;
            header->dts_offset = 0;
            header->seq = got.frame_number;
        }
        ++p->sent;
    } else {
        /* The frame changed size under the copy: the buffer goes back empty
         * and the next frame renegotiates. */
        d->chunk->size = 0;
        d->chunk->flags = SPA_CHUNK_FLAG_CORRUPTED;
    }
    pw_thread_loop_lock(loop);
    pw_stream_queue_buffer(p->stream, buffer);
    if (copied && pw_stream_is_driving(p->stream)) pw_stream_trigger_process(p->stream);
    pw_thread_loop_unlock(loop);
}

static void* run(void* data) {
    struct publisher* p = data;
    bool seen_any = false;
    uint64_t last = 0;
    while (!atomic_load(&p->stopping)) {
        /* The first wait returns at once for a frame already there. */
        const spout_wait_result woke =
            seen_any ? spout_wait_for_frame_after(p->rx, last, 1000) : spout_wait_for_frame(p->rx, 1000);
        if (woke == SPOUT_WAIT_TIMEOUT) continue;
        if (woke != SPOUT_WAIT_NEW_FRAME) break; /* gone, cancelled or failed */
        spout_frame_info info;
        if (!spout_get_frame_info(p->rx, &info)) continue;
        seen_any = true;
        last = info.frame_number;
        uint32_t formats[2];
        if (vemo_pw_offer_for(info.gl_internal_format, formats) == 0) {
            fprintf(stderr, "vemo-pipewire: sender '%s' publishes GL format 0x%x, which has no PipeWire format here\n",
                    p->sender, info.gl_internal_format);
            break;
        }
        deliver(p, &info);
    }
    atomic_store(&p->finished, true);
    return NULL;
}

struct publisher* publisher_start(struct app* app, const char* sender_name) {
    struct publisher* p = calloc(1, sizeof *p);
    if (p == NULL) return NULL;
    p->app = app;
    snprintf(p->sender, sizeof p->sender, "%s", sender_name);
    p->rx = spout_create();
    if (p->rx == NULL) {
        free(p);
        return NULL;
    }
    spout_set_receiver_name(p->rx, p->sender);

    char node_name[sizeof "vemo." + SPOUT_MAX_NAME_BYTES];
    vemo_pw_node_name(p->sender, node_name, sizeof node_name);
    struct pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS,
                          "Video/Source", PW_KEY_NODE_NAME, node_name, PW_KEY_NODE_DESCRIPTION, p->sender,
                          PW_KEY_NODE_NICK, p->sender, "vemo.sender", p->sender, NULL);
    if (app->camera) {
        /* What camera portals and browsers list cameras by. */
        pw_properties_set(props, PW_KEY_MEDIA_ROLE, "Camera");
        pw_properties_set(props, PW_KEY_DEVICE_API, "vemo");
        pw_properties_set(props, PW_KEY_DEVICE_DESCRIPTION, p->sender);
        pw_properties_set(props, PW_KEY_DEVICE_FORM_FACTOR, "webcam");
        pw_properties_set(props, PW_KEY_DEVICE_ICON_NAME, "camera-web");
    }

    pw_thread_loop_lock(app->loop);
    p->stream = pw_stream_new(app->core, node_name, props);
    if (p->stream == NULL) {
        pw_thread_loop_unlock(app->loop);
        spout_destroy(p->rx);
        free(p);
        return NULL;
    }
    pw_stream_add_listener(p->stream, &p->listener, &kStreamEvents, p);
    /* Until the first frame is known, the node offers a placeholder size;
     * the first frame renegotiates before anything is sent. */
    spout_frame_info first = {.width = 1, .height = 1, .gl_internal_format = 0x8058};
    spout_get_frame_info(p->rx, &first);
    uint32_t formats[2];
    if (vemo_pw_offer_for(first.gl_internal_format, formats) == 0) first.gl_internal_format = 0x8058;
    p->modifier_count = vemo_pw_export_modifiers(p->modifiers, sizeof p->modifiers / sizeof p->modifiers[0]);
    uint8_t storage[2048];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const struct spa_pod* params[2];
    const size_t count = vemo_pw_publish_formats(&b, first.width, first.height, first.gl_internal_format, p->modifiers,
                                                 p->modifier_count, params);
    p->offered_dmabuf = p->modifier_count > 0;
    p->offer_width = first.width;
    p->offer_height = first.height;
    p->offer_gl = first.gl_internal_format;
    /* RT_PROCESS: the node has no process callback (frames come from the
     * publisher's thread), and without the flag the stream hands each cycle
     * to the thread loop all the same, waking it (and contending for its
     * lock) once a frame for nothing. */
    const int connected = pw_stream_connect(
        p->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        (enum pw_stream_flags)(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
        params, (uint32_t)count);
    pw_thread_loop_unlock(app->loop);
    if (connected < 0 || pthread_create(&p->thread, NULL, run, p) != 0) {
        fprintf(stderr, "vemo-pipewire: cannot publish '%s': %s\n", p->sender,
                strerror(connected < 0 ? -connected : errno));
        pw_thread_loop_lock(app->loop);
        pw_stream_destroy(p->stream);
        pw_thread_loop_unlock(app->loop);
        spout_destroy(p->rx);
        free(p);
        return NULL;
    }
    p->thread_started = true;
    fprintf(stderr, "vemo-pipewire: publishing '%s' as node %s\n", p->sender, node_name);
    return p;
}

bool publisher_finished(const struct publisher* p) { return atomic_load(&p->finished); }

const char* publisher_sender(const struct publisher* p) { return p->sender; }

void publisher_stop(struct publisher* p) {
    if (p == NULL) return;
    atomic_store(&p->stopping, true);
    spout_cancel_wait(p->rx);
    pw_thread_loop_lock(p->app->loop);
    pw_thread_loop_signal(p->app->loop, false); /* a renegotiation wait ends too */
    pw_thread_loop_unlock(p->app->loop);
    if (p->thread_started) pthread_join(p->thread, NULL);
    pw_thread_loop_lock(p->app->loop);
    spa_hook_remove(&p->listener);
    pw_stream_destroy(p->stream);
    pw_thread_loop_unlock(p->app->loop);
    fprintf(stderr, "vemo-pipewire: stopped publishing '%s': %" PRIu64 " frames sent, %" PRIu64 " dropped\n", p->sender,
            p->sent, p->dropped);
    spout_destroy(p->rx);
    free(p);
}
