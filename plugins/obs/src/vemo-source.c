/* "vemo Receiver": shows a sender's frames as an OBS source.
 *
 * Frames go from shared memory straight into a texture that OBS owns, in
 * OBS's graphics thread through its OpenGL context; the library puts back
 * any OpenGL state it changes. The frame keeps OpenGL's bottom-row-first
 * order and is drawn flipped, which costs nothing, where flipping in the
 * library would cost a copy through memory.
 *
 * Two textures take turns: a frame goes into the one not drawn last, so that
 * the upload need not wait for OpenGL to finish drawing from it, and it is
 * drawn only once the library vouches for it. The receive is begun in
 * video_tick and finished when the source is drawn: the GPU copies while
 * OBS goes on with its frame, and the finish waits only for what is left
 * of the copy by then. */
#include "vemo-common.h"
#include "vemo-parts.h"
#include "vemo-senders.h"

#include <pthread.h>
#include <spout_c.h>
#include <string.h>
#include <util/dstr.h>
#include <util/platform.h>
#include <util/profiler.h>

/* How often a source that has no new frame asks whether its sender is
 * still there, so that a sender that went away is noticed. */
#define LIVENESS_INTERVAL_NS 250000000ULL

/* A new frame that cannot be received this many times in a row (about two
 * seconds) is said in the log: a torn frame is retried, a frame the
 * library cannot turn into OBS's texture never comes through. */
#define FAILURES_BEFORE_LOGGING 60

/* Shown in OBS's profiler summary at the end of its log: the two halves of
 * a frame's receive, each in OBS's graphics thread. */
static const char *begin_profile_name = "vemo_source: begin receive";
static const char *finish_profile_name = "vemo_source: finish receive";

/* How long a source being drawn waits for its own copy, begun earlier in
 * the frame: the GPU's work, bounded. */
#define FINISH_TIMEOUT_MS 1000u

enum alpha_mode { ALPHA_STRAIGHT, ALPHA_PREMULTIPLIED, ALPHA_NONE };

struct settings {
    struct dstr sender_name; /* empty: the active sender */
    enum alpha_mode alpha;
    bool keep_last_frame;
};

struct vemo_source {
    obs_source_t *self;

    /* Written by update() in the UI thread, taken by the graphics thread. */
    pthread_mutex_t pending_lock;
    struct settings pending;
    bool settings_changed;

    /* Graphics thread only. */
    struct settings current;
    spout_handle *receiver;
    gs_texture_t *textures[2];
    int drawn;      /* the texture of the newest frame */
    bool has_frame; /* textures[drawn] holds a frame of the sender */
    bool receiving; /* a receive into textures[1 - drawn] is begun, not finished */
    bool sender_away;
    uint64_t next_liveness_check_ns;
    bool logged_connection;
    bool logged_gpu_sharing; /* the path named in the connection's log line */
    bool logged_texture_failure;
    int failures_in_a_row;
    bool started;          /* the receiver was given the first settings' name */
    bool received_in_tick; /* this frame's video_tick took the newest frame */
    /* Without a sender name: the sender followed, as the newest sender of
     * another process, looked for at each liveness check. */
    char followed[SPOUT_MAX_NAME_BYTES + 1];

    /* The size shown, read by OBS from other threads. */
    _Atomic uint32_t shown_width;
    _Atomic uint32_t shown_height;
};

static enum alpha_mode alpha_mode_from(const char *name) {
    if (name && strcmp(name, "premultiplied") == 0) return ALPHA_PREMULTIPLIED;
    if (name && strcmp(name, "none") == 0) return ALPHA_NONE;
    return ALPHA_STRAIGHT;
}

static const char *source_name(void *type_data) {
    (void)type_data;
    return obs_module_text("VemoReceiver");
}

static void source_defaults(obs_data_t *settings) {
    obs_data_set_default_string(settings, "sender_name", "");
    obs_data_set_default_string(settings, "alpha_mode", "straight");
    obs_data_set_default_bool(settings, "keep_last_frame", false);
}

static void source_update(void *data, obs_data_t *settings) {
    struct vemo_source *source = data;
    pthread_mutex_lock(&source->pending_lock);
    dstr_copy(&source->pending.sender_name, obs_data_get_string(settings, "sender_name"));
    source->pending.alpha = alpha_mode_from(obs_data_get_string(settings, "alpha_mode"));
    source->pending.keep_last_frame = obs_data_get_bool(settings, "keep_last_frame");
    source->settings_changed = true;
    pthread_mutex_unlock(&source->pending_lock);
}

static void *source_create(obs_data_t *settings, obs_source_t *self) {
    struct vemo_source *source = bzalloc(sizeof(*source));
    source->self = self;
    source->receiver = spout_create();
    if (!source->receiver || pthread_mutex_init(&source->pending_lock, NULL) != 0) {
        vemo_log(LOG_ERROR, "'%s': out of resources", obs_source_get_name(self));
        spout_destroy(source->receiver);
        bfree(source);
        return NULL;
    }
    source_update(source, settings);
    return source;
}

static void source_destroy(void *data) {
    struct vemo_source *source = data;
    obs_enter_graphics();
    for (int slot = 0; slot < 2; ++slot)
        if (source->textures[slot]) gs_texture_destroy(source->textures[slot]);
    /* In OBS's context, where the receiver made its OpenGL objects: the
     * library frees them only there (and with them the sender's GPU memory
     * they hold). */
    spout_destroy(source->receiver);
    obs_leave_graphics();
    pthread_mutex_destroy(&source->pending_lock);
    dstr_free(&source->pending.sender_name);
    dstr_free(&source->current.sender_name);
    bfree(source);
}

static void take_pending_settings(struct vemo_source *source) {
    pthread_mutex_lock(&source->pending_lock);
    if (!source->settings_changed) {
        pthread_mutex_unlock(&source->pending_lock);
        return;
    }
    source->settings_changed = false;
    const char *wanted = source->pending.sender_name.array ? source->pending.sender_name.array : "";
    const char *had = source->current.sender_name.array ? source->current.sender_name.array : "";
    const bool new_sender = !source->started || strcmp(wanted, had) != 0;
    source->started = true;
    dstr_copy_dstr(&source->current.sender_name, &source->pending.sender_name);
    source->current.alpha = source->pending.alpha;
    source->current.keep_last_frame = source->pending.keep_last_frame;
    pthread_mutex_unlock(&source->pending_lock);

    if (new_sender) {
        const char *name = source->current.sender_name.array;
        source->followed[0] = '\0';
        /* An empty name is followed by choosing the sender here. */
        spout_set_receiver_name(source->receiver, name ? name : "");
        source->receiving = false; /* the old sender's frame is not shown */
        source->has_frame = false;
        source->sender_away = false;
        source->logged_connection = false;
        source->failures_in_a_row = 0;
        source->next_liveness_check_ns = 0;
    }
}

static bool follows_active_sender(const struct vemo_source *source) {
    const char *wanted = source->current.sender_name.array;
    return !wanted || !*wanted;
}

static const char *connected_name(struct vemo_source *source) {
    if (!follows_active_sender(source)) return source->current.sender_name.array;
    return source->followed[0] ? source->followed : NULL;
}

/* Without a name, the source moves to a newer sender when one appears. */
static void choose_active_sender(struct vemo_source *source) {
    if (!follows_active_sender(source)) return;
    char newest[SPOUT_MAX_NAME_BYTES + 1];
    if (!vemo_newest_foreign_sender(newest) || strcmp(newest, source->followed) == 0) return;
    memcpy(source->followed, newest, sizeof(newest));
    spout_set_receiver_name(source->receiver, newest);
    source->logged_connection = false;
    source->failures_in_a_row = 0;
}

/* Frames of more than eight bits a channel keep their precision in a
 * texture of their own kind; any other frame OpenGL converts to RGBA8. */
static enum gs_color_format texture_format_for(struct vemo_source *source) {
    switch (vemo_sender_format(connected_name(source))) {
        case 0x881A: /* GL_RGBA16F */
            return GS_RGBA16F;
        case 0x8814: /* GL_RGBA32F */
            return GS_RGBA32F;
        case 0x805B: /* GL_RGBA16 */
            return GS_RGBA16;
        case 0x8059: /* GL_RGB10_A2 */
            return GS_R10G10B10A2;
        case 0x8C43: /* GL_SRGB8_ALPHA8 */
            return GS_RGBA;
        default:
            /* OBS's GS_RGBA is sRGB storage: another format than an RGBA8
             * frame's, which costs drivers a converting copy (llvmpipe more
             * than twice a plain one). Sampled without decoding, as this
             * source draws, both give the frame's bytes. */
            return GS_RGBA_UNORM;
    }
}

/* A texture of the sender's size, in place of the one there was. */
static bool resize_texture(struct vemo_source *source, int slot, uint32_t width, uint32_t height,
                           enum gs_color_format format) {
    if (source->textures[slot]) gs_texture_destroy(source->textures[slot]);
    source->textures[slot] = gs_texture_create(width, height, format, 1, NULL, 0);
    const bool made = source->textures[slot] != NULL;
    /* Tried again each frame: said once. */
    if (!made && !source->logged_texture_failure)
        vemo_log(LOG_WARNING, "'%s': OBS gave no texture of %ux%u", obs_source_get_name(source->self), width, height);
    source->logged_texture_failure = !made;
    return made;
}

static gs_texture_t *drawn_texture(const struct vemo_source *source) { return source->textures[source->drawn]; }

/* Begins receiving the newest frame into the texture not drawn. */
static bool begin_receive(struct vemo_source *source) {
    const int slot = 1 - source->drawn;
    /* The library needs a texture to tell the frame's size; the first one
     * is a placeholder of one pixel. */
    if (!source->textures[slot] && !resize_texture(source, slot, 1, 1, GS_RGBA_UNORM)) return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        gs_texture_t *texture = source->textures[slot];
        const unsigned int name = vemo_gl_texture_name(texture);
        if (!name || !spout_begin_receive_texture(source->receiver, name, VEMO_GL_TEXTURE_2D, false, 0)) return false;
        const uint32_t width = spout_get_sender_width(source->receiver);
        const uint32_t height = spout_get_sender_height(source->receiver);
        if (width == gs_texture_get_width(texture) && height == gs_texture_get_height(texture)) {
            source->receiving = true;
            return true;
        }
        /* The sender's size differs: nothing was begun. */
        if (!width || !height || !resize_texture(source, slot, width, height, texture_format_for(source))) return false;
    }
    return false;
}

static void log_connection(struct vemo_source *source) {
    /* Logged again when the frames move between shared and GPU memory: the
     * first frame of a GPU sender comes through shared memory. */
    const bool gpu_sharing = spout_gpu_sharing(source->receiver);
    if (source->logged_connection && source->logged_gpu_sharing == gpu_sharing) return;
    source->logged_connection = true;
    source->logged_gpu_sharing = gpu_sharing;
    const char *name = connected_name(source);
    gs_texture_t *texture = drawn_texture(source);
    const enum gs_color_format format = gs_texture_get_color_format(texture);
    const bool eight_bit = format == GS_RGBA || format == GS_RGBA_UNORM;
    vemo_log(LOG_INFO, "'%s' receives '%s' at %ux%u into a %s texture, through %s", obs_source_get_name(source->self),
             name ? name : "", gs_texture_get_width(texture), gs_texture_get_height(texture),
             eight_bit ? "8-bit" : "deeper", gpu_sharing ? "GPU memory" : "shared memory");
}

/* Notes whether the sender is still registered, so that one that went
 * away stops being shown. */
static void check_liveness(struct vemo_source *source) {
    const char *name = connected_name(source);
    const bool away = !vemo_sender_is_live(name);
    if (away && !source->sender_away && source->has_frame)
        vemo_log(LOG_INFO, "'%s': sender '%s' went away", obs_source_get_name(source->self), name ? name : "");
    source->sender_away = away;
    if (away) source->logged_connection = false;
}

static void note_receive_failure(struct vemo_source *source) {
    if (source->failures_in_a_row >= FAILURES_BEFORE_LOGGING || ++source->failures_in_a_row < FAILURES_BEFORE_LOGGING)
        return;
    const char *name = connected_name(source);
    vemo_log(LOG_WARNING, "'%s': the frames of '%s' (format 0x%x) cannot be received: %s",
             obs_source_get_name(source->self), name ? name : "", vemo_sender_format(name),
             vemo_failure_text(source->receiver));
}

static void frame_arrived(struct vemo_source *source) {
    source->drawn = 1 - source->drawn;
    source->has_frame = true;
    source->sender_away = false;
    source->failures_in_a_row = 0;
    log_connection(source);
}

/* Shows the begun frame once the library vouches for it; a copy still on
 * the GPU stays begun for the next look. */
static void finish_receive(struct vemo_source *source, unsigned int timeout_ms) {
    if (!source->receiving) return;
    profile_start(finish_profile_name);
    const spout_queued_receive progress = spout_finish_receive_texture(source->receiver, timeout_ms);
    profile_end(finish_profile_name);
    if (progress == SPOUT_QUEUED_PENDING) return;
    source->receiving = false;
    if (progress == SPOUT_QUEUED_DELIVERED) {
        frame_arrived(source);
    } else if (progress == SPOUT_QUEUED_OVERTAKEN) {
        note_receive_failure(source); /* begun again while IsUpdated says so */
    }
}

/* Finishes the receive begun last time, and begins one of the sender's
 * newest frame when there is one it has not shown. */
static void refresh_frame(struct vemo_source *source) {
    finish_receive(source, 0);
    const uint64_t now = os_gettime_ns();
    const bool check_due = now >= source->next_liveness_check_ns;
    if (check_due) {
        source->next_liveness_check_ns = now + LIVENESS_INTERVAL_NS;
        choose_active_sender(source);
    }
    if (!connected_name(source)) {
        /* No sender of another process to follow yet. */
        source->sender_away = true;
        return;
    }
    if (!source->receiving && spout_is_updated(source->receiver)) {
        profile_start(begin_profile_name);
        const bool begun = begin_receive(source);
        profile_end(begin_profile_name);
        if (!begun) note_receive_failure(source);
    }
    if (check_due) check_liveness(source);
}

static bool showing_frame(const struct vemo_source *source) {
    return drawn_texture(source) && source->has_frame && (!source->sender_away || source->current.keep_last_frame);
}

/* A shown source begins its receive at the start of OBS's frame and
 * finishes it when drawn. A source shown nowhere receives when something
 * renders it (a screenshot, a projector), and then waits for the copy. */
static void source_tick(void *data, float seconds) {
    (void)seconds;
    struct vemo_source *source = data;
    source->received_in_tick = obs_source_showing(source->self);
    if (!source->received_in_tick) return;
    obs_enter_graphics();
    take_pending_settings(source);
    refresh_frame(source);
    obs_leave_graphics();
}

static void source_render(void *data, gs_effect_t *unused) {
    (void)unused;
    struct vemo_source *source = data;
    take_pending_settings(source);
    if (!source->received_in_tick) refresh_frame(source);
    finish_receive(source, FINISH_TIMEOUT_MS);
    const bool showing = showing_frame(source);
    gs_texture_t *texture = drawn_texture(source);
    source->shown_width = showing ? gs_texture_get_width(texture) : 0;
    source->shown_height = showing ? gs_texture_get_height(texture) : 0;
    if (!showing) return;

    /* OBS composites straight alpha: premultiplied frames are divided
     * back by the effect OBS has for them, opaque ones drawn with alpha 1. */
    enum obs_base_effect kind = OBS_EFFECT_DEFAULT;
    if (source->current.alpha == ALPHA_PREMULTIPLIED)
        kind = OBS_EFFECT_PREMULTIPLIED_ALPHA;
    else if (source->current.alpha == ALPHA_NONE)
        kind = OBS_EFFECT_OPAQUE;
    gs_effect_t *effect = obs_get_base_effect(kind);
    gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), texture);
    while (gs_effect_loop(effect, "Draw")) gs_draw_sprite(texture, GS_FLIP_V, 0, 0);
}

/* The size follows the texture, which follows the sender; a source shows
 * no size while it has nothing to show. */
static uint32_t source_width(void *data) {
    const struct vemo_source *source = data;
    return source->shown_width;
}

static uint32_t source_height(void *data) {
    const struct vemo_source *source = data;
    return source->shown_height;
}

static bool refresh_clicked(obs_properties_t *props, obs_property_t *button, void *data) {
    (void)button;
    (void)data;
    obs_property_t *list = obs_properties_get(props, "sender_name");
    obs_property_list_clear(list);
    obs_property_list_add_string(list, obs_module_text("ActiveSender"), "");
    vemo_add_live_senders(list);
    return true;
}

static obs_properties_t *source_properties(void *data) {
    (void)data;
    obs_properties_t *props = obs_properties_create();
    obs_property_t *list = obs_properties_add_list(props, "sender_name", obs_module_text("SenderName"),
                                                   OBS_COMBO_TYPE_EDITABLE, OBS_COMBO_FORMAT_STRING);
    obs_property_list_add_string(list, obs_module_text("ActiveSender"), "");
    vemo_add_live_senders(list);
    obs_properties_add_button(props, "refresh_senders", obs_module_text("RefreshSenders"), refresh_clicked);

    obs_property_t *alpha = obs_properties_add_list(props, "alpha_mode", obs_module_text("AlphaMode"),
                                                    OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
    obs_property_list_add_string(alpha, obs_module_text("AlphaStraight"), "straight");
    obs_property_list_add_string(alpha, obs_module_text("AlphaPremultiplied"), "premultiplied");
    obs_property_list_add_string(alpha, obs_module_text("AlphaNone"), "none");

    obs_properties_add_bool(props, "keep_last_frame", obs_module_text("KeepLastFrame"));
    return props;
}

struct obs_source_info vemo_source_info = {
    .id = "vemo_source",
    .type = OBS_SOURCE_TYPE_INPUT,
    .output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW,
    .get_name = source_name,
    .create = source_create,
    .destroy = source_destroy,
    .update = source_update,
    .get_defaults = source_defaults,
    .get_properties = source_properties,
    .video_tick = source_tick,
    .video_render = source_render,
    .get_width = source_width,
    .get_height = source_height,
};
