/* C interface of the texture-sharing library, for C programs and tools.
 * Each function mirrors the Spout member function of the same name;
 * spout_list_senders additionally reports per-sender statistics. */
#ifndef SPOUT_C_H
#define SPOUT_C_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SPOUT_MAX_NAME_BYTES 255

typedef struct spout_handle spout_handle;

spout_handle* spout_create(void);         /* NULL only when out of memory */
void spout_destroy(spout_handle* handle); /* releases both sides; NULL is fine */

void spout_set_sender_name(spout_handle* handle, const char* name);
bool spout_send_texture(spout_handle* handle, unsigned int texture_id, unsigned int texture_target, unsigned int width,
                        unsigned int height, bool invert, unsigned int host_fbo);
void spout_release_sender(spout_handle* handle);

void spout_set_receiver_name(spout_handle* handle, const char* name);
bool spout_receive_texture(spout_handle* handle, unsigned int texture_id, unsigned int texture_target, bool invert,
                           unsigned int host_fbo);
/* No whole frame kept to fall back on: a receive that fails as overtaken
 * may then leave parts of two frames (Spout::SetDirectReceive). */
void spout_set_direct_receive(spout_handle* handle, bool enabled);
bool spout_get_direct_receive(spout_handle* handle);
/* A receive that does not wait for the GPU (Spout::BeginReceiveTexture and
 * FinishReceiveTexture): begin it, and ask later in the same context whether
 * the texture holds the whole frame. */
typedef enum spout_queued_receive {
    SPOUT_QUEUED_DELIVERED = 0, /* the texture holds the whole frame */
    SPOUT_QUEUED_PENDING = 1,   /* not done yet: ask again */
    SPOUT_QUEUED_OVERTAKEN = 2, /* the texture may hold parts of two frames */
    SPOUT_QUEUED_NOTHING = 3,   /* no receive begun */
    SPOUT_QUEUED_ERROR = 4      /* another context, a failed wait, a NULL handle */
} spout_queued_receive;
bool spout_begin_receive_texture(spout_handle* handle, unsigned int texture_id, unsigned int texture_target,
                                 bool invert, unsigned int host_fbo);
spout_queued_receive spout_finish_receive_texture(spout_handle* handle, unsigned int timeout_ms);
unsigned int spout_get_sender_width(spout_handle* handle);
unsigned int spout_get_sender_height(spout_handle* handle);
const char* spout_get_sender_name(spout_handle* handle); /* NULL before any connection */
bool spout_is_updated(spout_handle* handle);
/* Whether the latest spout_send_texture / spout_receive_texture of this
 * handle kept the frame on the GPU (exported GPU memory) rather than
 * shared memory; see Spout::GetGpuSharing. */
bool spout_gpu_sharing(spout_handle* handle);
/* Why a receiver whose sender offers the GPU path took the latest frame
 * from shared memory; "" when nothing was refused (never NULL). Valid until
 * the handle's next call. See Spout::GetGpuSharingRefusal. */
const char* spout_gpu_sharing_refusal(spout_handle* handle);
void spout_release_receiver(spout_handle* handle);

/* Waiting for frames and frame sync (see Spout::WaitForFrame, CancelWait,
 * SetFrameSync, SendTexture and GetFrameSyncReceivers in Spout.h). */
typedef enum spout_wait_result {
    SPOUT_WAIT_NEW_FRAME = 0, /* a frame newer than the last received is there */
    SPOUT_WAIT_TIMEOUT = 1,
    SPOUT_WAIT_SENDER_GONE = 2, /* withdrawn, or its process ended */
    SPOUT_WAIT_CANCELLED = 3,   /* spout_cancel_wait */
    SPOUT_WAIT_ERROR = 4        /* also for a NULL handle */
} spout_wait_result;

#define SPOUT_FRAME_SYNC_DEFAULT_TIMEOUT_MS 20u

/* Blocks (no CPU) until a frame newer than the last one received exists,
 * the timeout passes, the sender goes away or the wait is cancelled. */
spout_wait_result spout_wait_for_frame(spout_handle* handle, unsigned int timeout_ms);
/* Until the newest frame's number is not frame_number (see GetFrameInfo). */
spout_wait_result spout_wait_for_frame_after(spout_handle* handle, uint64_t frame_number, unsigned int timeout_ms);
/* The one function that may be called from another thread while a thread
 * uses the handle: makes its current (or next) wait return CANCELLED. */
void spout_cancel_wait(spout_handle* handle);
/* Receiver: ask the sender to wait for this receiver before each send. */
void spout_set_frame_sync(spout_handle* handle, bool enabled);
bool spout_get_frame_sync(spout_handle* handle);
/* Whether the sender waits for this receiver now (see IsFrameSynced: false
 * for a receiver beyond the 32 a sender waits for). */
bool spout_is_frame_synced(spout_handle* handle);
/* spout_send_texture with the frame-sync bound given; spout_send_texture
 * uses SPOUT_FRAME_SYNC_DEFAULT_TIMEOUT_MS. */
bool spout_send_texture_synced(spout_handle* handle, unsigned int texture_id, unsigned int texture_target,
                               unsigned int width, unsigned int height, bool invert, unsigned int host_fbo,
                               unsigned int sync_timeout_ms);
/* Sender: live receivers in its frame-sync set. */
unsigned int spout_frame_sync_receivers(spout_handle* handle);

/* Images in memory: see Spout::SendImage and friends in Spout.h. */
typedef enum spout_pixel_layout {
    SPOUT_PIXELS_RGBA8 = 1,
    SPOUT_PIXELS_BGRA8 = 2,
    SPOUT_PIXELS_RGBX8 = 3,
    SPOUT_PIXELS_BGRX8 = 4,
    SPOUT_PIXELS_RGB8 = 5,
    SPOUT_PIXELS_BGR8 = 6,
    SPOUT_PIXELS_GRAY8 = 7,
    SPOUT_PIXELS_RGBA16F = 8,
    SPOUT_PIXELS_RGBA32F = 9
} spout_pixel_layout;

typedef enum spout_row_order { SPOUT_ROWS_TOP_FIRST = 0, SPOUT_ROWS_BOTTOM_FIRST = 1 } spout_row_order;

typedef struct spout_frame_info {
    uint32_t width;
    uint32_t height;
    uint32_t gl_internal_format;
    uint64_t frame_number;
    int64_t publish_time_ns; /* CLOCK_MONOTONIC */
} spout_frame_info;

typedef struct spout_image_view {
    void* top_row;        /* the image's top row */
    ptrdiff_t row_stride; /* bytes to the row below; negative for the slot */
    uint32_t width;
    uint32_t height;
    spout_pixel_layout layout;
} spout_image_view;

bool spout_send_image(spout_handle* handle, const void* pixels, uint32_t width, uint32_t height,
                      spout_pixel_layout layout, ptrdiff_t row_stride, spout_row_order order);
bool spout_begin_image(spout_handle* handle, uint32_t width, uint32_t height, spout_pixel_layout layout,
                       spout_image_view* view);
bool spout_commit_image(spout_handle* handle);
/* spout_send_image and spout_commit_image with the frame-sync bound given
 * (the plain forms use SPOUT_FRAME_SYNC_DEFAULT_TIMEOUT_MS). */
bool spout_send_image_synced(spout_handle* handle, const void* pixels, uint32_t width, uint32_t height,
                             spout_pixel_layout layout, ptrdiff_t row_stride, spout_row_order order,
                             unsigned int sync_timeout_ms);
bool spout_commit_image_synced(spout_handle* handle, unsigned int sync_timeout_ms);
void spout_abort_image(spout_handle* handle);
bool spout_get_frame_info(spout_handle* handle, spout_frame_info* info);
bool spout_receive_image(spout_handle* handle, void* pixels, uint32_t width, uint32_t height, spout_pixel_layout layout,
                         ptrdiff_t row_stride, spout_row_order order, spout_frame_info* info /* may be NULL */);

typedef struct spout_sender_info {
    char name[SPOUT_MAX_NAME_BYTES + 1];
    uint32_t width;
    uint32_t height;
    uint32_t gl_internal_format;
    int32_t pid;
    uint64_t frames_sent;
    int64_t newest_frame_time_ns; /* CLOCK_MONOTONIC; 0 before the first frame */
    double fps;
    bool gpu_sharing; /* also offers its frames in exported GPU memory */
} spout_sender_info;

/* Why the latest call on this handle returned false (SPOUT_STATUS_OK after
 * a success); the values are those of the C++ SpoutStatus. */
typedef enum spout_status {
    SPOUT_STATUS_OK = 0,
    SPOUT_STATUS_NO_CONTEXT = 1,
    SPOUT_STATUS_BAD_TARGET = 2,
    SPOUT_STATUS_NOT_A_TEXTURE = 3,
    SPOUT_STATUS_TEXTURE_SIZE_MISMATCH = 4,
    SPOUT_STATUS_UNSUPPORTED_FORMAT = 5,
    SPOUT_STATUS_BAD_FRAMEBUFFER = 6,
    SPOUT_STATUS_NAME_EMPTY = 7,
    SPOUT_STATUS_NAME_TOO_LONG = 8,
    SPOUT_STATUS_NAME_NOT_UTF8 = 9,
    SPOUT_STATUS_NAME_TAKEN = 10,
    SPOUT_STATUS_TOO_MANY_SENDERS = 11,
    SPOUT_STATUS_REGISTRY_FULL = 12,
    SPOUT_STATUS_REGISTRY_UNAVAILABLE = 13,
    SPOUT_STATUS_REGISTRY_INCOMPATIBLE = 14,
    SPOUT_STATUS_SHARED_MEMORY_FAILED = 15,
    SPOUT_STATUS_NO_SENDER = 16,
    SPOUT_STATUS_NO_FRAME = 17,
    SPOUT_STATUS_UNUSABLE_FRAME = 18,
    SPOUT_STATUS_FRAME_OVERTAKEN = 19,
    SPOUT_STATUS_SENDER_UNREACHABLE = 20,
    SPOUT_STATUS_NULL_ARGUMENT = 21,
    SPOUT_STATUS_INVALID_ARGUMENT = 22
} spout_status;

/* NULL handle: SPOUT_STATUS_NULL_ARGUMENT. */
spout_status spout_last_status(const spout_handle* handle);
/* A sentence naming what was in the way; "" when there is none. Valid until
 * the next call on the handle. */
const char* spout_last_status_detail(const spout_handle* handle);
/* A fixed text for each status; never NULL. */
const char* spout_status_text(spout_status status);

/* Fills up to `capacity` entries, in registration order, and returns the
 * number of live senders (which may exceed capacity). */
size_t spout_list_senders(spout_sender_info* out, size_t capacity);
/* Why the latest spout_list_senders of this thread found nothing it could
 * list (SPOUT_STATUS_OK when it could look), and its detail ("" if none). */
spout_status spout_list_status(void);
const char* spout_list_status_detail(void);
/* The clock that frame timestamps use, in nanoseconds. */
int64_t spout_monotonic_ns(void);

/* The rules and names every part built on the library shares (the Python
 * package, the plugins, the tools), so that each applies the library's own
 * instead of a copy. */

/* The only texture target the library shares, and the OpenGL internal
 * formats that memory senders publish and memory receivers take. */
#define SPOUT_GL_TEXTURE_2D 0x0DE1u
#define SPOUT_GL_RGBA8 0x8058u
#define SPOUT_GL_SRGB8_ALPHA8 0x8C43u
#define SPOUT_GL_RGB8 0x8051u
#define SPOUT_GL_SRGB8 0x8C41u
#define SPOUT_GL_RGBA16F 0x881Au
#define SPOUT_GL_RGBA32F 0x8814u

/* The frame-rate rule: `frames` published over `seconds`, or 0.0 over no
 * time. A sender's own rate is that of its latest interval (one frame); a
 * listing's, that of the frames still in the sender's slots. */
static inline double spout_frames_per_second(double frames, double seconds) {
    return seconds > 0.0 ? frames / seconds : 0.0;
}

/* SPOUT_STATUS_OK for a name a sender can take: 1 to SPOUT_MAX_NAME_BYTES
 * bytes of UTF-8 with no NUL among them. Otherwise why not:
 * SPOUT_STATUS_NAME_EMPTY, _NAME_TOO_LONG, or _NAME_NOT_UTF8 (also for a
 * NUL inside); SPOUT_STATUS_NULL_ARGUMENT for a NULL name. */
spout_status spout_check_sender_name(const char* name, size_t length);
/* The name of a format frames travel in ("rgba8", "srgb8_alpha8",
 * "rgba16f", ...: the OpenGL name, lower case, without GL_); NULL for any
 * value that is not one. */
const char* spout_format_name(unsigned int gl_internal_format);
/* Whether spout_receive_image copies frames of this format into memory
 * (the 8-bit RGB(A) formats and RGBA16F/RGBA32F); frames of the other
 * formats travel only texture to texture. */
bool spout_format_receivable_in_memory(unsigned int gl_internal_format);
/* Whether SPOUT_NAMESPACE may hold these `length` bytes: 1 to 32 letters,
 * digits or '_'. The library ignores any other value and uses the default
 * registry, so a tool that takes a namespace refuses it with this instead.
 * False for a NULL text. */
bool spout_check_namespace(const char* text, size_t length);

#ifdef __cplusplus
}
#endif

#endif
