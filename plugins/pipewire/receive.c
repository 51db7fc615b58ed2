/* One PipeWire video node as a vemo sender.
 *
 * An input stream linked to the node; each buffer it brings is copied once,
 * by the library's image send, from the PipeWire buffer into the sender's
 * slot, converting RGBx/BGRA/... to the frame's layout inside that copy.
 * Whatever is in the buffer is another process's: its chunk is checked
 * against the mapped size before a byte is read, and a memfd that its owner
 * could still shrink under the copy is refused. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "mirror.h"

/* A received DMA-BUF, mapped here for reading: its own size, not the
 * producer's word for it. */
struct mapping {
    const uint8_t* data;
    uint64_t size;
};

struct receiver {
    struct app* app;
    uint32_t node_id;
    char node_name[256];
    char sender[SPOUT_MAX_NAME_BYTES + 1];
    spout_handle* tx;
    struct pw_stream* stream;
    struct spa_hook listener;
    bool negotiated;
    uint32_t format, width, height;
    /* DMA-BUF: the modifiers readable here, whether the buffers are
     * DMA-BUFs, and whether one could not be mapped, after which the
     * stream asks for memfds alone. */
    uint64_t modifiers[4];
    size_t modifier_count;
    bool dmabuf, import_failed, renegotiated;
    bool ever_streamed;
    /* What the node says it offers, asked for once: a node with no format
     * vemo can publish gets a clear error rather than a link that never
     * comes up. */
    struct pw_proxy* node_proxy;
    struct spa_hook node_listener;
    struct spa_hook core_listener;
    int formats_seq;
    uint32_t formats_seen, formats_usable;
    atomic_bool finished;
    /* The memory of the buffers the producer's side allocated, to tell
     * when they overlap one another. */
    struct {
        const uint8_t* begin;
        const uint8_t* end;
    } spans[32];
    uint32_t span_count;
    bool warned_overlap;
    char error[512];
    uint64_t frames, refused;
};

static void renegotiate_memfd(struct receiver* r);
static void fail(struct receiver* r, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void fail(struct receiver* r, const char* format, ...) {
    if (atomic_load(&r->finished)) return;
    va_list args;
    va_start(args, format);
    vsnprintf(r->error, sizeof r->error, format, args);
    va_end(args);
    atomic_store(&r->finished, true);
}

static void on_state_changed(void* data, enum pw_stream_state old, enum pw_stream_state state, const char* error) {
    (void)old;
    struct receiver* r = data;
    if (state == PW_STREAM_STATE_STREAMING) r->ever_streamed = true;
    if (state == PW_STREAM_STATE_ERROR) {
        if (!r->negotiated && !r->ever_streamed) {
            fail(r,
                 "node '%s' offers no format vemo can publish (it takes RGBA, BGRA, RGBx, BGRx, RGB, BGR, GRAY8, "
                 "RGBA_F16 and RGBA_F32): %s",
                 r->node_name, error ? error : "");
        } else {
            fail(r, "the link to node '%s' failed: %s", r->node_name, error ? error : "");
        }
    } else if (state == PW_STREAM_STATE_UNCONNECTED && r->ever_streamed) {
        atomic_store(&r->finished, true); /* the node went away */
    }
}

static void on_param_changed(void* data, uint32_t id, const struct spa_pod* param) {
    struct receiver* r = data;
    if (id != SPA_PARAM_Format) return;
    r->negotiated = false;
    if (param == NULL) return;
    uint64_t modifier = 0;
    const enum vemo_pw_memory memory =
        vemo_pw_negotiated_memory(param, r->modifiers, r->import_failed ? 0 : r->modifier_count, &modifier);
    if (memory == VEMO_PW_DMABUF_FIXATE) return; /* the producer fixates, and the format comes again */
    if (memory == VEMO_PW_DMABUF_NONE) {
        r->import_failed = true; /* a modifier not readable here: memfds */
        return;
    }
    r->dmabuf = memory == VEMO_PW_DMABUF;
    struct spa_video_info_raw info;
    uint32_t media_type, media_subtype;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
        media_subtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0 ||
        vemo_pw_layout_of(info.format) == 0 || info.size.width == 0 || info.size.height == 0 ||
        info.size.width > VEMO_PW_MAX_SIDE || info.size.height > VEMO_PW_MAX_SIDE) {
        pw_stream_set_error(r->stream, -EINVAL, "a format vemo cannot publish");
        return;
    }
    r->format = info.format;
    r->width = info.size.width;
    r->height = info.size.height;
    r->negotiated = true;

    /* The buffers are the producer's to lay out; this side only asks for
     * the header. (Asking for room rounded up to 64 bytes moved the overlap
     * described at on_add_buffer rather than removing it.) */
    uint8_t storage[512];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const struct spa_pod* params[2];
    uint32_t n = 0;
    params[n++] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                             SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                                             SPA_POD_Int(sizeof(struct spa_meta_header)));
    /* A modifier agreed: DMA-BUFs. Otherwise every kind readable here; said
     * each time, as a Buffers param once given stays until replaced. */
    const int32_t types =
        r->dmabuf ? 1 << SPA_DATA_DmaBuf : (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_DmaBuf);
    params[n++] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                                             SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(types));
    pw_stream_update_params(r->stream, params, n);
}

/* Whether the buffer's pixels can be read in full without trusting anyone:
 * the rows lie inside the mapped memory, and a memfd cannot shrink. */
static bool readable(const struct receiver* r, const struct pw_buffer* buffer, const uint8_t** top_row,
                     int32_t* stride) {
    const struct spa_data* d = &buffer->buffer->datas[0];
    const uint8_t* data = d->data;
    uint64_t mapped = d->maxsize;
    if (d->type == SPA_DATA_DmaBuf) {
        /* Only this side's mapping, sized by the descriptor, is trusted. */
        const struct mapping* m = buffer->user_data;
        if (m == NULL) return false;
        data = m->data;
        mapped = m->size;
    } else if (d->type != SPA_DATA_MemFd && d->type != SPA_DATA_MemPtr) {
        return false;
    }
    if (data == NULL || d->chunk == NULL) return false;
    if (d->chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) return false;
    if (d->type == SPA_DATA_MemFd) {
        const int seals = fcntl((int)d->fd, F_GET_SEALS);
        if (seals < 0 || !(seals & F_SEAL_SHRINK)) return false;
    }
    const uint64_t row = (uint64_t)r->width * vemo_pw_bytes_per_pixel(r->format);
    const int64_t given = d->chunk->stride;
    const uint64_t step = given == 0 ? row : (uint64_t)given;
    if (given < 0 || step < row) return false;
    const uint64_t offset = d->chunk->offset;
    const uint64_t extent = step * (r->height - 1) + row;
    if (offset > mapped || extent > mapped - offset) return false;
    if (step > INT32_MAX) return false;
    *top_row = data + offset;
    *stride = (int32_t)step;
    return true;
}

static void on_process(void* data) {
    struct receiver* r = data;
    struct pw_buffer* buffer;
    /* Only the newest buffer is worth a copy; older ones go straight back. */
    struct pw_buffer* newest = NULL;
    while ((buffer = pw_stream_dequeue_buffer(r->stream)) != NULL) {
        if (newest) pw_stream_queue_buffer(r->stream, newest);
        newest = buffer;
    }
    if (newest == NULL) return;
    if (r->import_failed && !r->renegotiated) renegotiate_memfd(r);
    const uint8_t* top_row;
    int32_t stride;
    const bool dmabuf = newest->buffer->n_datas >= 1 && newest->buffer->datas[0].type == SPA_DATA_DmaBuf;
    const int dmabuf_fd = dmabuf ? (int)newest->buffer->datas[0].fd : -1;
    if (!atomic_load(&r->finished) && r->negotiated && newest->buffer->n_datas >= 1 &&
        readable(r, newest, &top_row, &stride) && (!dmabuf || vemo_pw_dmabuf_begin_read(dmabuf_fd))) {
        /* No frame-sync wait: a vemo receiver must not hold up the graph. */
        const bool sent = spout_send_image_synced(r->tx, top_row, r->width, r->height, vemo_pw_layout_of(r->format),
                                                  stride, SPOUT_ROWS_TOP_FIRST, 0);
        if (dmabuf) vemo_pw_dmabuf_end_read(dmabuf_fd);
        if (sent) {
            ++r->frames;
        } else {
            const spout_status status = spout_last_status(r->tx);
            const char* detail = spout_last_status_detail(r->tx);
            fail(r, "cannot publish node '%s' as vemo sender '%s': %s%s%s", r->node_name, r->sender,
                 spout_status_text(status), *detail ? ": " : "", detail);
        }
    } else {
        if (r->refused++ == 0 && r->negotiated) {
            const struct spa_data* d = &newest->buffer->datas[0];
            fprintf(stderr,
                    "vemo-pipewire: refused a buffer of node '%s' (type %u, %u bytes mapped, chunk %u+%u stride %d "
                    "flags %x)\n",
                    r->node_name, d->type, d->maxsize, d->chunk ? d->chunk->offset : 0, d->chunk ? d->chunk->size : 0,
                    d->chunk ? d->chunk->stride : 0, d->chunk ? (unsigned)d->chunk->flags : 0);
        }
    }
    pw_stream_queue_buffer(r->stream, newest);
}

static void on_node_param(void* data, int seq, uint32_t id, uint32_t index, uint32_t next,
                          const struct spa_pod* param) {
    (void)seq;
    (void)index;
    (void)next;
    struct receiver* r = data;
    if (id != SPA_PARAM_EnumFormat || param == NULL) return;
    ++r->formats_seen;
    const struct spa_pod_prop* prop = spa_pod_find_prop(param, NULL, SPA_FORMAT_VIDEO_format);
    if (prop == NULL) return;
    uint32_t count = 0, choice = 0;
    const struct spa_pod* values = spa_pod_get_values(&prop->value, &count, &choice);
    if (values == NULL || values->type != SPA_TYPE_Id || count == 0) return;
    const uint32_t* ids = SPA_POD_BODY_CONST(values);
    /* A choice's first value is its default, counted among the rest too. */
    for (uint32_t i = 0; i < count; ++i) {
        if (vemo_pw_layout_of(ids[i]) != 0) ++r->formats_usable;
    }
}

static const struct pw_node_events kNodeEvents = {
    PW_VERSION_NODE_EVENTS,
    .param = on_node_param,
};

static void on_core_done(void* data, uint32_t id, int seq) {
    struct receiver* r = data;
    if (id != PW_ID_CORE || seq != r->formats_seq) return;
    if (r->formats_seen > 0 && r->formats_usable == 0) {
        fail(r,
             "node '%s' offers no format vemo can publish (it takes RGBA, BGRA, RGBx, BGRx, RGB, BGR, GRAY8, "
             "RGBA_F16 and RGBA_F32)",
             r->node_name);
    }
}

static const struct pw_core_events kCoreEvents = {
    PW_VERSION_CORE_EVENTS,
    .done = on_core_done,
};

/* Connects, or reconnects, with these modifiers readable (none: memfds alone). */
static size_t formats(struct receiver* r, struct spa_pod_builder* b, const struct spa_pod* params[2]) {
    return vemo_pw_receive_formats(b, r->modifiers, r->import_failed ? 0 : r->modifier_count, params);
}

/* A DMA-BUF that could not be mapped: the link is renegotiated to memfds. */
static void renegotiate_memfd(struct receiver* r) {
    r->renegotiated = true;
    fprintf(stderr, "vemo-pipewire: cannot map the DMA-BUFs of node '%s': asking for memfds\n", r->node_name);
    uint8_t storage[2048];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const struct spa_pod* params[2];
    const size_t n = formats(r, &b, params);
    pw_stream_update_params(r->stream, params, (uint32_t)n);
}

/* A DMA-BUF is mapped here, read-only and at the size its descriptor
 * gives; one that cannot be is a failed import. */
static void map_dmabuf(struct receiver* r, struct pw_buffer* buffer) {
    const struct spa_data* d = &buffer->buffer->datas[0];
    const int64_t size = vemo_pw_dmabuf_size((int)d->fd);
    struct mapping* m = calloc(1, sizeof *m);
    void* data = MAP_FAILED;
    if (m && size > 0 && (uint64_t)size <= SIZE_MAX)
        data = mmap(NULL, (size_t)size, PROT_READ, MAP_SHARED, (int)d->fd, 0);
    if (data == MAP_FAILED) {
        free(m);
        r->import_failed = true;
        return;
    }
    m->data = data;
    m->size = (uint64_t)size;
    buffer->user_data = m;
}

/* PipeWire 0.3.65 packs the buffers it allocates for a producer into one
 * block, and at some frame sizes (33x17 RGBA, for one) a buffer's pixels
 * run into the next buffer's metadata, which the producer's side then
 * writes into the frame. Nothing here can repair that; it is said once. */
static void on_add_buffer(void* data, struct pw_buffer* buffer) {
    struct receiver* r = data;
    const struct spa_buffer* spa = buffer->buffer;
    if (spa->n_datas >= 1 && spa->datas[0].type == SPA_DATA_DmaBuf) {
        map_dmabuf(r, buffer);
        return; /* pages of their own, not a block PipeWire packed */
    }
    if (spa->n_datas < 1 || spa->datas[0].data == NULL) return;
    const uint8_t* begin = spa->datas[0].data;
    const uint8_t* end = begin + spa->datas[0].maxsize;
    for (uint32_t i = 0; i < r->span_count && !r->warned_overlap; ++i) {
        if (begin < r->spans[i].end && r->spans[i].begin < end) {
            r->warned_overlap = true;
            fprintf(stderr,
                    "vemo-pipewire: the buffers PipeWire made for node '%s' overlap one another at this size; "
                    "its frames may arrive damaged\n",
                    r->node_name);
        }
    }
    if (r->span_count < sizeof r->spans / sizeof r->spans[0]) {
        /* The metadata lies before the pixels in the block: count it in. */
        const uint8_t* first = begin;
        for (uint32_t m = 0; m < spa->n_metas; ++m) {
            if (spa->metas[m].data && (const uint8_t*)spa->metas[m].data < first) first = spa->metas[m].data;
        }
        if (first + 4096 < begin) first = begin; /* metadata elsewhere: only the pixels count */
        r->spans[r->span_count].begin = first;
        r->spans[r->span_count].end = end;
        ++r->span_count;
    }
}

static void on_remove_buffer(void* data, struct pw_buffer* buffer) {
    struct receiver* r = data;
    struct mapping* m = buffer->user_data;
    if (m) {
        munmap((void*)m->data, m->size);
        free(m);
        buffer->user_data = NULL;
    }
    r->span_count = 0; /* buffers go all together, before a new set */
}

static const struct pw_stream_events kStreamEvents = {
    PW_VERSION_STREAM_EVENTS,    .state_changed = on_state_changed, .param_changed = on_param_changed,
    .add_buffer = on_add_buffer, .remove_buffer = on_remove_buffer, .process = on_process,
};

struct receiver* receiver_start(struct app* app, const struct seen_node* node, const char* sender_name) {
    struct receiver* r = calloc(1, sizeof *r);
    if (r == NULL) return NULL;
    r->app = app;
    r->node_id = node->id;
    snprintf(r->node_name, sizeof r->node_name, "%s", node->name);
    snprintf(r->sender, sizeof r->sender, "%s", sender_name);
    r->tx = spout_create();
    if (r->tx == NULL) {
        free(r);
        return NULL;
    }
    spout_set_sender_name(r->tx, r->sender);

    char serial[32];
    snprintf(serial, sizeof serial, "%" PRIu64, node->serial);
    char own_name[sizeof "vemo-pipewire.receive." + 20];
    snprintf(own_name, sizeof own_name, "vemo-pipewire.receive.%" PRIu64, node->serial);
    /* vemo.receiver marks the link as this program's, for graph tools. */
    struct pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Production", PW_KEY_NODE_NAME,
        own_name, PW_KEY_TARGET_OBJECT, serial, PW_KEY_NODE_DONT_RECONNECT, "true", "vemo.receiver", r->sender, NULL);

    r->modifier_count = vemo_pw_import_modifiers(r->modifiers, sizeof r->modifiers / sizeof r->modifiers[0]);
    uint8_t storage[2048];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const struct spa_pod* params[2];
    const size_t param_count = formats(r, &b, params);

    pw_thread_loop_lock(app->loop);
    r->stream = pw_stream_new(app->core, own_name, props);
    if (r->stream == NULL) {
        pw_thread_loop_unlock(app->loop);
        spout_destroy(r->tx);
        free(r);
        return NULL;
    }
    pw_stream_add_listener(r->stream, &r->listener, &kStreamEvents, r);
    r->node_proxy = pw_registry_bind(app->registry, node->id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0);
    if (r->node_proxy) {
        pw_proxy_add_object_listener(r->node_proxy, &r->node_listener, &kNodeEvents, r);
        pw_node_enum_params((struct pw_node*)r->node_proxy, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, NULL);
        pw_core_add_listener(app->core, &r->core_listener, &kCoreEvents, r);
        r->formats_seq = pw_core_sync(app->core, PW_ID_CORE, 0);
    }
    const int connected = pw_stream_connect(
        r->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
        (enum pw_stream_flags)(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, (uint32_t)param_count);
    pw_thread_loop_unlock(app->loop);
    if (connected < 0)
        fail(r, "cannot link to node '%s': %s", r->node_name, strerror(-connected));
    else
        fprintf(stderr, "vemo-pipewire: receiving node %s as sender '%s'\n", r->node_name, r->sender);
    return r;
}

bool receiver_finished(const struct receiver* r) { return atomic_load(&r->finished); }

const char* receiver_error(const struct receiver* r) { return r->error[0] ? r->error : NULL; }

uint32_t receiver_node_id(const struct receiver* r) { return r->node_id; }

const char* receiver_sender(const struct receiver* r) { return r->sender; }

void receiver_stop(struct receiver* r) {
    if (r == NULL) return;
    pw_thread_loop_lock(r->app->loop);
    if (r->node_proxy) {
        spa_hook_remove(&r->core_listener);
        spa_hook_remove(&r->node_listener);
        pw_proxy_destroy(r->node_proxy);
    }
    spa_hook_remove(&r->listener);
    pw_stream_destroy(r->stream);
    pw_thread_loop_unlock(r->app->loop);
    fprintf(stderr, "vemo-pipewire: stopped receiving node %s: %" PRIu64 " frames, %" PRIu64 " refused\n", r->node_name,
            r->frames, r->refused);
    spout_release_sender(r->tx);
    spout_destroy(r->tx);
    free(r);
}
