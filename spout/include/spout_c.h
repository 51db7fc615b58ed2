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

spout_handle* spout_create(void);           /* NULL only when out of memory */
void spout_destroy(spout_handle* handle);   /* releases both sides; NULL is fine */

void spout_set_sender_name(spout_handle* handle, const char* name);
bool spout_send_texture(spout_handle* handle, unsigned int texture_id,
                        unsigned int texture_target, unsigned int width,
                        unsigned int height, bool invert, unsigned int host_fbo);
void spout_release_sender(spout_handle* handle);

void spout_set_receiver_name(spout_handle* handle, const char* name);
bool spout_receive_texture(spout_handle* handle, unsigned int texture_id,
                           unsigned int texture_target, bool invert,
                           unsigned int host_fbo);
unsigned int spout_get_sender_width(spout_handle* handle);
unsigned int spout_get_sender_height(spout_handle* handle);
const char* spout_get_sender_name(spout_handle* handle); /* NULL before any connection */
bool spout_is_updated(spout_handle* handle);
void spout_release_receiver(spout_handle* handle);

/* Waiting for frames and frame sync (see Spout::WaitForFrame, CancelWait,
 * SetFrameSync, SendTexture and GetFrameSyncReceivers in Spout.h). */
typedef enum spout_wait_result {
    SPOUT_WAIT_NEW_FRAME = 0,   /* a frame newer than the last received is there */
    SPOUT_WAIT_TIMEOUT = 1,
    SPOUT_WAIT_SENDER_GONE = 2, /* withdrawn, or its process ended */
    SPOUT_WAIT_CANCELLED = 3,   /* spout_cancel_wait */
    SPOUT_WAIT_ERROR = 4        /* also for a NULL handle */
} spout_wait_result;

#define SPOUT_FRAME_SYNC_DEFAULT_TIMEOUT_MS 20u

/* Blocks (no CPU) until a frame newer than the last one received exists,
 * the timeout passes, the sender goes away or the wait is cancelled. */
spout_wait_result spout_wait_for_frame(spout_handle* handle, unsigned int timeout_ms);
/* The one function that may be called from another thread while a thread
 * uses the handle: makes its current (or next) wait return CANCELLED. */
void spout_cancel_wait(spout_handle* handle);
/* Receiver: ask the sender to wait for this receiver before each send. */
void spout_set_frame_sync(spout_handle* handle, bool enabled);
bool spout_get_frame_sync(spout_handle* handle);
/* spout_send_texture with the frame-sync bound given; spout_send_texture
 * uses SPOUT_FRAME_SYNC_DEFAULT_TIMEOUT_MS. */
bool spout_send_texture_synced(spout_handle* handle, unsigned int texture_id,
                               unsigned int texture_target, unsigned int width,
                               unsigned int height, bool invert, unsigned int host_fbo,
                               unsigned int sync_timeout_ms);
/* Sender: live receivers in its frame-sync set. */
unsigned int spout_frame_sync_receivers(spout_handle* handle);

typedef struct spout_sender_info {
    char name[SPOUT_MAX_NAME_BYTES + 1];
    uint32_t width;
    uint32_t height;
    uint32_t gl_internal_format;
    int32_t pid;
    uint64_t frames_sent;
    int64_t newest_frame_time_ns; /* CLOCK_MONOTONIC; 0 before the first frame */
    double fps;
} spout_sender_info;

/* Fills up to `capacity` entries, in registration order, and returns the
 * number of live senders (which may exceed capacity). */
size_t spout_list_senders(spout_sender_info* out, size_t capacity);
/* The clock that frame timestamps use, in nanoseconds. */
int64_t spout_monotonic_ns(void);

#ifdef __cplusplus
}
#endif

#endif
