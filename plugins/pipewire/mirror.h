/* vemo-pipewire: vemo senders as PipeWire nodes and PipeWire video nodes as
 * vemo senders. What the parts of the program share. */
#ifndef VEMO_PIPEWIRE_MIRROR_H
#define VEMO_PIPEWIRE_MIRROR_H

#include <pipewire/pipewire.h>
#include <spa/param/video/raw.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>

#include "spout_c.h"

/* ---- formats (formats.c): the one table between the two worlds ---- */

/* The SPA formats a node publishing frames of this GL format offers, best
 * first (at most 2), and the layout the library delivers each in. Zero
 * formats for a GL format this program cannot publish. */
size_t vemo_pw_offer_for(uint32_t gl_internal_format, uint32_t spa_formats[2]);
/* The library layout a frame in this SPA format is received into (publish)
 * or sent from (receive); 0 when there is none. */
spout_pixel_layout vemo_pw_layout_of(uint32_t spa_format);
/* Bytes per pixel of that SPA format; 0 for one not in the table. */
uint32_t vemo_pw_bytes_per_pixel(uint32_t spa_format);
/* The SPA formats a receiving stream accepts, and how many. */
size_t vemo_pw_receivable(const uint32_t** spa_formats);
const char* vemo_pw_format_name(uint32_t spa_format);

/* ---- DMA-BUF negotiation (params.c: pure pod building, dmabuf.c: the device) ---- */

#include <spa/pod/builder.h>

/* The largest frame side either direction takes. */
#define VEMO_PW_MAX_SIDE 16384

/* What a negotiated format says about the buffers' memory. */
enum vemo_pw_memory {
    VEMO_PW_MEMFD,         /* no modifier: shared memory */
    VEMO_PW_DMABUF,        /* one modifier, ours: DMA-BUFs with it */
    VEMO_PW_DMABUF_FIXATE, /* modifiers left open: the producer fixates on one of ours */
    VEMO_PW_DMABUF_NONE,   /* modifiers, none of them ours: fall back to memfds */
};

/* The EnumFormats of a published node: with modifiers, a DMA-BUF one first
 * and the memfd one after; without, the memfd one alone. Returns how many
 * (0 for a GL format with no PipeWire format, or a builder too small). */
size_t vemo_pw_publish_formats(struct spa_pod_builder* b, uint32_t width, uint32_t height, uint32_t gl_internal_format,
                               const uint64_t* modifiers, size_t modifier_count, const struct spa_pod* params[2]);
/* The EnumFormat a producer announces to fixate on one modifier. */
const struct spa_pod* vemo_pw_fixated_format(struct spa_pod_builder* b, uint32_t width, uint32_t height,
                                             uint32_t spa_format, uint64_t modifier);
/* The EnumFormats a receiving stream connects with, the same way round. */
size_t vemo_pw_receive_formats(struct spa_pod_builder* b, const uint64_t* modifiers, size_t modifier_count,
                               const struct spa_pod* params[2]);
/* Reads a negotiated Format against the modifiers this side supports, in
 * its order of preference; *modifier is set for the DMA-BUF answers. */
enum vemo_pw_memory vemo_pw_negotiated_memory(const struct spa_pod* format, const uint64_t* ours, size_t our_count,
                                              uint64_t* modifier);

/* The modifiers the exporter here can make buffers with (at most `max`):
 * linear, through udmabuf, where its device opens; none elsewhere. */
size_t vemo_pw_export_modifiers(uint64_t* modifiers, size_t max);
/* A DMA-BUF of the pages of a sealed memfd, or -errno. */
int vemo_pw_export_dmabuf(int memfd, uint64_t size);
/* The modifiers a received DMA-BUF can be read with here: linear only, as
 * a CPU mapping gives no other layout in order. */
size_t vemo_pw_import_modifiers(uint64_t* modifiers, size_t max);
/* A received DMA-BUF's size, from its descriptor (its maxsize may be 0). */
int64_t vemo_pw_dmabuf_size(int fd);
/* Brackets a CPU read of a mapped DMA-BUF. begin fails, without waiting,
 * while a device still writes to it. */
bool vemo_pw_dmabuf_begin_read(int fd);
void vemo_pw_dmabuf_end_read(int fd);

/* "vemo." + the sender name with every character outside [A-Za-z0-9._-] as "_". */
void vemo_pw_node_name(const char* sender_name, char* out, size_t out_size);

/* ---- the program ---- */

enum { VEMO_PW_EXIT_USAGE = 1, VEMO_PW_EXIT_NO_PIPEWIRE = 2 };

struct publisher;
struct receiver;

/* A PipeWire node seen in the registry, with the properties that matter here. */
struct seen_node {
    uint32_t id;
    uint64_t serial;
    char name[256];
    char description[256];
    char media_class[64];
    bool from_vemo; /* a node some mirror published, or one not to receive again */
    bool present;
};

#define VEMO_PW_MAX_NODES 512
#define VEMO_PW_MAX_MIRRORED 64

struct app {
    struct pw_thread_loop* loop;
    struct pw_context* context;
    struct pw_core* core;
    struct spa_hook core_listener;
    struct pw_registry* registry;
    struct spa_hook registry_listener;
    int sync_seq;
    bool synced;
    atomic_bool disconnected; /* the daemon went away */
    char socket_path[512];

    /* guarded by the loop lock */
    struct seen_node nodes[VEMO_PW_MAX_NODES];

    bool camera;
    bool publish_all;
    bool receive_all;
    const char* const* publish_names;
    size_t publish_name_count;
    const char* receive_node;
    const char* receive_as;

    struct publisher* publishers[VEMO_PW_MAX_MIRRORED];
    struct receiver* receivers[VEMO_PW_MAX_MIRRORED];
};

/* publish.c: one node for one vemo sender; the frames travel on a thread of
 * its own that waits on the library's frame wait. */
struct publisher* publisher_start(struct app* app, const char* sender_name);
bool publisher_finished(const struct publisher* p); /* its sender is gone */
const char* publisher_sender(const struct publisher* p);
void publisher_stop(struct publisher* p); /* call without the loop lock */

/* receive.c: one vemo sender for one PipeWire node. */
struct receiver* receiver_start(struct app* app, const struct seen_node* node, const char* sender_name);
bool receiver_finished(const struct receiver* r);     /* its node is gone, or it failed */
const char* receiver_error(const struct receiver* r); /* NULL, or why it failed */
uint32_t receiver_node_id(const struct receiver* r);
const char* receiver_sender(const struct receiver* r);
void receiver_stop(struct receiver* r);

#endif
