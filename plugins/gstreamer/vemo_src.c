/* vemosrc: a live source of a vemo sender's frames.
 *
 * The caps follow the sender: its size, in RGBA or BGRA system memory, or in
 * GL memory when downstream asks for it. A frame of another size
 * renegotiates before it is pushed. Frames in system memory are copied once
 * by the library (spout_receive_image), rows turned to GStreamer's
 * top-first order inside that copy; frames in GL memory are uploaded into a
 * texture of GStreamer's GL buffer pool inside its GL thread.
 *
 * The streaming thread blocks in the library's wait for the next frame (no
 * polling); unlock() cancels that wait.
 *
 * Buffers are stamped with the time the sender published the frame,
 * converted to the pipeline clock: that is when the picture was made, not
 * when this element happened to look. */
#include "vemo_src.h"

#include <gst/gl/gl.h>
#include <spout_c.h>

#include "vemo_formats.h"
#include "vemo_gl.h"

GST_DEBUG_CATEGORY_STATIC(vemo_src_debug);
#define GST_CAT_DEFAULT vemo_src_debug

#define DEFAULT_WAIT_FOR_SENDER TRUE
/* A pipeline started on a name that no sender has (a typo, a sender not yet
 * started) would otherwise wait without a word: after this long a warning on
 * the bus names the sender waited for, and the wait goes on. */
#define DEFAULT_WARNING_TIMEOUT_MS 2000
/* The streaming thread blocks in the library's wait (no CPU) for at most this
 * long at a time, then looks again at its settings: a changed sender-name or
 * wait-for-sender takes effect within it. */
#define WAIT_SLICE_MS 100
/* After a wait that could not block (an error), before the next one. */
#define RETRY_PAUSE_US 10000

struct _GstVemoSrc {
    GstPushSrc parent;

    /* Guarded by the object lock: set by the application at any time. */
    gchar *sender_name;
    gboolean sender_name_changed;
    gboolean wait_for_sender;
    guint warning_timeout_ms; /* 0: never warn */

    /* Set by unlock() from any thread, with the library's wait cancelled, to
     * get the streaming thread out of its wait at once. */
    gint flushing;

    /* Streaming thread only. */
    spout_handle *spout;
    guint frame_width, frame_height; /* the newest frame's, 0 before one */
    gint64 absent_since_us;          /* monotonic time the sender was first missed, 0 while it is there */
    gboolean absence_warned;         /* the warning for this absence is posted */
    GstVideoInfo info;               /* the negotiated caps' */
    gboolean negotiated;
    gboolean gl_memory;
    spout_pixel_layout layout;

    GstGLDisplay *display;
    GstGLContext *context;
    GstGLContext *other_context;
};

enum {
    PROP_0,
    PROP_SENDER_NAME,
    PROP_WAIT_FOR_SENDER,
    PROP_WARNING_TIMEOUT,
};

/* System memory first: downstream that takes anything (fakesink, filesink)
 * gets plain frames, and GL memory only when it asks. */
#define SRC_CAPS                          \
    GST_VIDEO_CAPS_MAKE("{ RGBA, BGRA }") \
    "; " GST_VIDEO_CAPS_MAKE_WITH_FEATURES(GST_CAPS_FEATURE_MEMORY_GL_MEMORY, "RGBA") ", texture-target = (string) 2D"

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(SRC_CAPS));

G_DEFINE_TYPE(GstVemoSrc, gst_vemo_src, GST_TYPE_PUSH_SRC);

static void gst_vemo_src_init(GstVemoSrc *self) {
    self->sender_name = g_strdup("");
    self->wait_for_sender = DEFAULT_WAIT_FOR_SENDER;
    self->warning_timeout_ms = DEFAULT_WARNING_TIMEOUT_MS;
    gst_video_info_init(&self->info);
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}

static void gst_vemo_src_finalize(GObject *object) {
    GstVemoSrc *self = GST_VEMO_SRC(object);
    spout_destroy(self->spout);
    g_free(self->sender_name);
    gst_clear_object(&self->context);
    gst_clear_object(&self->other_context);
    gst_clear_object(&self->display);
    G_OBJECT_CLASS(gst_vemo_src_parent_class)->finalize(object);
}

static void gst_vemo_src_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec) {
    GstVemoSrc *self = GST_VEMO_SRC(object);
    GST_OBJECT_LOCK(self);
    switch (prop_id) {
        case PROP_SENDER_NAME:
            g_free(self->sender_name);
            self->sender_name = g_value_dup_string(value);
            self->sender_name_changed = TRUE;
            break;
        case PROP_WAIT_FOR_SENDER:
            self->wait_for_sender = g_value_get_boolean(value);
            break;
        case PROP_WARNING_TIMEOUT:
            self->warning_timeout_ms = g_value_get_uint(value);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
            break;
    }
    GST_OBJECT_UNLOCK(self);
}

static void gst_vemo_src_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec) {
    GstVemoSrc *self = GST_VEMO_SRC(object);
    GST_OBJECT_LOCK(self);
    switch (prop_id) {
        case PROP_SENDER_NAME:
            g_value_set_string(value, self->sender_name);
            break;
        case PROP_WAIT_FOR_SENDER:
            g_value_set_boolean(value, self->wait_for_sender);
            break;
        case PROP_WARNING_TIMEOUT:
            g_value_set_uint(value, self->warning_timeout_ms);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
            break;
    }
    GST_OBJECT_UNLOCK(self);
}

/* Follows a changed sender-name from the next frame on. FALSE, with an
 * error posted, for a name no sender can have. */
static gboolean apply_sender_name(GstVemoSrc *self) {
    GST_OBJECT_LOCK(self);
    if (!self->sender_name_changed) {
        GST_OBJECT_UNLOCK(self);
        return TRUE;
    }
    gchar *name = g_strdup(self->sender_name ? self->sender_name : "");
    self->sender_name_changed = FALSE;
    GST_OBJECT_UNLOCK(self);
    /* Another sender: its absence is counted, and warned of, anew. */
    self->absent_since_us = 0;
    self->absence_warned = FALSE;

    /* Empty follows the active sender, which the library does for none. */
    const spout_status problem = name[0] ? spout_check_sender_name(name, strlen(name)) : SPOUT_STATUS_OK;
    const gboolean valid = problem == SPOUT_STATUS_OK;
    if (valid) {
        spout_set_receiver_name(self->spout, name[0] ? name : NULL);
    } else if (problem == SPOUT_STATUS_NAME_TOO_LONG) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                          ("vemosrc's sender-name is longer than %u bytes", (guint)VEMO_MAX_SENDER_NAME_BYTES), (NULL));
    } else {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("vemosrc's sender-name is not valid UTF-8"), (NULL));
    }
    g_free(name);
    return valid;
}

static gboolean gst_vemo_src_start(GstBaseSrc *base) {
    GstVemoSrc *self = GST_VEMO_SRC(base);
    self->spout = spout_create();
    if (self->spout == NULL) {
        GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("Out of memory"), (NULL));
        return FALSE;
    }
    /* A buffer whose receive failed is dropped, never pushed: textures may
     * take the frame straight, one copy instead of two. */
    spout_set_direct_receive(self->spout, TRUE);
    self->frame_width = self->frame_height = 0;
    self->negotiated = FALSE;
    GST_OBJECT_LOCK(self);
    self->sender_name_changed = TRUE;
    GST_OBJECT_UNLOCK(self);
    return apply_sender_name(self);
}

static gboolean gst_vemo_src_stop(GstBaseSrc *base) {
    GstVemoSrc *self = GST_VEMO_SRC(base);
    spout_destroy(self->spout);
    self->spout = NULL;
    gst_clear_object(&self->context);
    return TRUE;
}

static gboolean gst_vemo_src_unlock(GstBaseSrc *base) {
    GstVemoSrc *self = GST_VEMO_SRC(base);
    g_atomic_int_set(&self->flushing, 1);
    /* The one call the library takes from another thread while the streaming
     * thread uses the handle. */
    if (self->spout) spout_cancel_wait(self->spout);
    return TRUE;
}

static gboolean gst_vemo_src_unlock_stop(GstBaseSrc *base) {
    g_atomic_int_set(&GST_VEMO_SRC(base)->flushing, 0);
    return TRUE;
}

/* Before the first frame the template's caps; after it, the frame's size
 * and a variable frame rate: frames come when the sender makes them. */
static GstCaps *gst_vemo_src_get_caps(GstBaseSrc *base, GstCaps *filter) {
    GstVemoSrc *self = GST_VEMO_SRC(base);
    GstCaps *caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(base));
    if (self->frame_width > 0) {
        caps = gst_caps_make_writable(caps);
        gst_caps_set_simple(caps, "width", G_TYPE_INT, (gint)self->frame_width, "height", G_TYPE_INT,
                            (gint)self->frame_height, "framerate", GST_TYPE_FRACTION, 0, 1, NULL);
    }
    if (filter) {
        GstCaps *both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    return caps;
}

/* Nothing can be described before the first frame: the streaming thread
 * negotiates when it has one (see wait_for_frame). */
static gboolean gst_vemo_src_negotiate(GstBaseSrc *base) {
    GstVemoSrc *self = GST_VEMO_SRC(base);
    if (self->frame_width == 0) return TRUE;
    /* GL elements downstream make their context as the caps query reaches
     * them, on the display they share with this element, so desktop OpenGL
     * is asked for on that display first (GStreamer 1.26 otherwise makes
     * OpenGL ES on an EGL device). A pipeline without GL elements merely
     * gets a display object; where GL cannot be had, nothing changes. */
    if (gst_gl_ensure_element_data(self, &self->display, &self->other_context)) vemo_gl_prefer_desktop(self->display);
    return GST_BASE_SRC_CLASS(gst_vemo_src_parent_class)->negotiate(base);
}

static gboolean gst_vemo_src_set_caps(GstBaseSrc *base, GstCaps *caps) {
    GstVemoSrc *self = GST_VEMO_SRC(base);
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) return FALSE;
    GstCapsFeatures *features = gst_caps_get_features(caps, 0);
    self->gl_memory = features && gst_caps_features_contains(features, GST_CAPS_FEATURE_MEMORY_GL_MEMORY);
    self->layout = vemo_layout_of_format(GST_VIDEO_INFO_FORMAT(&info));
    self->info = info;
    self->negotiated = TRUE;
    GST_DEBUG_OBJECT(self, "delivering %dx%d %s%s", GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
                     gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info)), self->gl_memory ? " in GL memory" : "");
    return TRUE;
}

/* GL memory needs a context shared with downstream's and a pool of its
 * textures, made the way GStreamer's GL sources make them. */
static gboolean ensure_gl_context(GstVemoSrc *self) {
    if (!gst_gl_ensure_element_data(self, &self->display, &self->other_context)) return FALSE;
    vemo_gl_prefer_desktop(self->display);
    if (self->context == NULL) gst_gl_query_local_gl_context(GST_ELEMENT(self), GST_PAD_SRC, &self->context);
    if (self->context == NULL) {
        GError *error = NULL;
        GST_OBJECT_LOCK(self->display);
        do {
            gst_clear_object(&self->context);
            self->context = gst_gl_display_get_gl_context_for_thread(self->display, NULL);
            if (self->context == NULL &&
                !gst_gl_display_create_context(self->display, self->other_context, &self->context, &error)) {
                GST_OBJECT_UNLOCK(self->display);
                GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("vemosrc could not make a GL context"),
                                  ("%s", error ? error->message : "unknown reason"));
                g_clear_error(&error);
                return FALSE;
            }
        } while (!gst_gl_display_add_context(self->display, self->context));
        GST_OBJECT_UNLOCK(self->display);
    }
    return vemo_gl_check_desktop(GST_ELEMENT(self), self->context);
}

/* A pool of whole frames, downstream's if it offers one. Without it every
 * buffer would be a fresh allocation, which at 4K is an mmap and a page fault
 * per page, per frame. */
static gboolean decide_system_allocation(GstVemoSrc *self, GstQuery *query) {
    GstCaps *caps = NULL;
    gst_query_parse_allocation(query, &caps, NULL);
    if (caps == NULL) {
        /* Before the first frame there is nothing to describe, and no pool
         * is taken: the base class would configure downstream's pool for
         * buffers of no size and activate it, after which it takes no other
         * config (pipewiresink then made buffers without memory). */
        while (gst_query_get_n_allocation_pools(query) > 0) gst_query_remove_nth_allocation_pool(query, 0);
        return TRUE;
    }
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) return FALSE;
    GstBufferPool *pool = NULL;
    guint size = info.size, min = 0, max = 0;
    gboolean update = gst_query_get_n_allocation_pools(query) > 0;
    if (update) {
        gst_query_parse_nth_allocation_pool(query, 0, &pool, &size, &min, &max);
        size = MAX(size, (guint)info.size);
    }
    gboolean configured;
    if (pool != NULL && gst_buffer_pool_is_active(pool)) {
        /* Downstream's pool is running already, and a running pool takes no
         * new config: pipewiresink activates its own as soon as it has a
         * stream, says nothing of its buffers' size (they are its stream's,
         * sized by its caps), and takes no buffers of other memory. It is
         * used as it is; each buffer is mapped against the caps before the
         * copy, and one too small is an error there. */
        GST_DEBUG_OBJECT(self, "downstream's pool is active: used as it is configured");
        configured = TRUE;
    } else {
        if (pool == NULL) pool = gst_video_buffer_pool_new();
        GstStructure *config = gst_buffer_pool_get_config(pool);
        gst_buffer_pool_config_set_params(config, caps, size, min, max);
        if (gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, NULL))
            gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
        configured = gst_buffer_pool_set_config(pool, config);
        if (!configured) {
            /* A pool may answer with the config it can do instead: taken
             * when it still holds whole frames. */
            config = gst_buffer_pool_get_config(pool);
            configured = gst_buffer_pool_config_validate_params(config, caps, size, min, max) &&
                         gst_buffer_pool_set_config(pool, config);
        }
    }
    if (!configured)
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("vemosrc could not configure a buffer pool"),
                          ("downstream's pool takes no buffers of %" G_GSIZE_FORMAT " bytes", info.size));
    if (update)
        gst_query_set_nth_allocation_pool(query, 0, pool, size, min, max);
    else
        gst_query_add_allocation_pool(query, pool, size, min, max);
    gst_object_unref(pool);
    return configured;
}

static gboolean gst_vemo_src_decide_allocation(GstBaseSrc *base, GstQuery *query) {
    GstVemoSrc *self = GST_VEMO_SRC(base);
    if (!self->gl_memory) return decide_system_allocation(self, query);

    if (!ensure_gl_context(self)) return FALSE;

    GstCaps *caps = NULL;
    gst_query_parse_allocation(query, &caps, NULL);
    if (caps == NULL) return FALSE;
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) return FALSE;

    GstBufferPool *pool = NULL;
    guint size = info.size, min = 0, max = 0;
    gboolean update = gst_query_get_n_allocation_pools(query) > 0;
    if (update) gst_query_parse_nth_allocation_pool(query, 0, &pool, &size, &min, &max);
    if (pool == NULL || !GST_IS_GL_BUFFER_POOL(pool)) {
        gst_clear_object(&pool);
        pool = gst_gl_buffer_pool_new(self->context);
    }
    GstStructure *config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, caps, size, min, max);
    gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
    if (gst_query_find_allocation_meta(query, GST_GL_SYNC_META_API_TYPE, NULL))
        gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_GL_SYNC_META);
    gboolean configured = gst_buffer_pool_set_config(pool, config);
    if (update)
        gst_query_set_nth_allocation_pool(query, 0, pool, size, min, max);
    else
        gst_query_add_allocation_pool(query, pool, size, min, max);
    gst_object_unref(pool);
    return configured;
}

static gboolean gst_vemo_src_query(GstBaseSrc *base, GstQuery *query) {
    GstVemoSrc *self = GST_VEMO_SRC(base);
    if (GST_QUERY_TYPE(query) == GST_QUERY_CONTEXT &&
        gst_gl_handle_context_query(GST_ELEMENT(self), query, self->display, self->context, self->other_context))
        return TRUE;
    return GST_BASE_SRC_CLASS(gst_vemo_src_parent_class)->query(base, query);
}

static void gst_vemo_src_set_context(GstElement *element, GstContext *context) {
    GstVemoSrc *self = GST_VEMO_SRC(element);
    gst_gl_handle_set_context(element, context, &self->display, &self->other_context);
    vemo_gl_prefer_desktop(self->display);
    GST_ELEMENT_CLASS(gst_vemo_src_parent_class)->set_context(element, context);
}

static GstStateChangeReturn gst_vemo_src_change_state(GstElement *element, GstStateChange transition) {
    GstVemoSrc *self = GST_VEMO_SRC(element);
    GstStateChangeReturn ret = GST_ELEMENT_CLASS(gst_vemo_src_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
        gst_clear_object(&self->context);
        gst_clear_object(&self->other_context);
        gst_clear_object(&self->display);
    }
    return ret;
}

/* The frame's publish time on the pipeline's running time. Both clocks are
 * read now, so any pipeline clock works, not only the system clock. */
static GstClockTime running_time_of(GstVemoSrc *self, int64_t publish_time_ns) {
    GstClock *clock = gst_element_get_clock(GST_ELEMENT(self));
    if (clock == NULL) return GST_CLOCK_TIME_NONE;
    GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    GstClockTime base_time = gst_element_get_base_time(GST_ELEMENT(self));
    int64_t age = spout_monotonic_ns() - publish_time_ns;
    if (age < 0 || publish_time_ns <= 0) age = 0;
    if ((GstClockTime)age > now) return 0;
    GstClockTime published = now - (GstClockTime)age;
    return published > base_time ? published - base_time : 0;
}

typedef enum {
    WAIT_FRAME, /* a new frame is there */
    WAIT_FLUSHING,
    WAIT_ENDED, /* no sender, and told not to wait */
    WAIT_ERROR,
} WaitResult;

static gboolean sender_absent_ends_stream(GstVemoSrc *self, spout_frame_info *frame) {
    GST_OBJECT_LOCK(self);
    gboolean wait = self->wait_for_sender;
    GST_OBJECT_UNLOCK(self);
    return !wait && !spout_get_frame_info(self->spout, frame);
}

/* While the followed sender does not exist: once it has been missing for
 * warning-timeout, one warning message on the bus names it; the stream goes
 * on waiting. Streaming thread only. */
static void warn_of_absent_sender(GstVemoSrc *self, spout_frame_info *frame) {
    if (self->absence_warned) return;
    if (spout_get_frame_info(self->spout, frame) || spout_last_status(self->spout) != SPOUT_STATUS_NO_SENDER) {
        self->absent_since_us = 0; /* it is there, only silent */
        return;
    }
    const gint64 now = g_get_monotonic_time();
    if (self->absent_since_us == 0) {
        self->absent_since_us = now;
        return;
    }
    GST_OBJECT_LOCK(self);
    const guint timeout_ms = self->warning_timeout_ms;
    gchar *name = g_strdup(self->sender_name ? self->sender_name : "");
    GST_OBJECT_UNLOCK(self);
    if (timeout_ms != 0 && now - self->absent_since_us >= (gint64)timeout_ms * 1000) {
        self->absence_warned = TRUE;
        if (name[0]) {
            GST_ELEMENT_WARNING(self, RESOURCE, NOT_FOUND,
                                ("No vemo sender named \"%s\" after %u ms; still waiting for it", name, timeout_ms),
                                ("vemo-senders lists the senders there are"));
        } else {
            GST_ELEMENT_WARNING(self, RESOURCE, NOT_FOUND,
                                ("No vemo sender at all after %u ms; still waiting for one", timeout_ms),
                                ("vemo-senders lists the senders there are"));
        }
    }
    g_free(name);
}

/* Blocks until the followed sender has a frame this element has not
 * delivered, and describes it. While there is no such sender the library's
 * wait waits for one to appear (or come back). */
static WaitResult wait_for_frame(GstVemoSrc *self, spout_frame_info *frame) {
    for (;;) {
        if (g_atomic_int_get(&self->flushing)) return WAIT_FLUSHING;
        if (!apply_sender_name(self)) return WAIT_ERROR;
        switch (spout_wait_for_frame(self->spout, WAIT_SLICE_MS)) {
            case SPOUT_WAIT_NEW_FRAME:
                if (spout_get_frame_info(self->spout, frame) && frame->width > 0 && frame->height > 0) {
                    self->absent_since_us = 0;
                    self->absence_warned = FALSE;
                    return WAIT_FRAME;
                }
                break;
            case SPOUT_WAIT_CANCELLED:
                /* Either unlock() (flushing is set: the loop returns), or a cancel
                 * left over from an unlock that came while no wait ran. */
                break;
            case SPOUT_WAIT_TIMEOUT:
            case SPOUT_WAIT_SENDER_GONE:
                if (sender_absent_ends_stream(self, frame)) return WAIT_ENDED;
                warn_of_absent_sender(self, frame);
                break;
            case SPOUT_WAIT_ERROR:
            default:
                GST_DEBUG_OBJECT(self, "wait failed: %s", spout_status_text(spout_last_status(self->spout)));
                if (sender_absent_ends_stream(self, frame)) return WAIT_ENDED;
                g_usleep(RETRY_PAUSE_US);
                break;
        }
    }
}

/* Caps for the frame's size before the frame is pushed, so that downstream
 * never gets a buffer its caps do not describe. */
static gboolean follow_frame_size(GstVemoSrc *self, const spout_frame_info *frame) {
    if (self->negotiated && frame->width == self->frame_width && frame->height == self->frame_height) return TRUE;
    GST_INFO_OBJECT(self, "sender's frames are %ux%u", frame->width, frame->height);
    self->frame_width = frame->width;
    self->frame_height = frame->height;
    self->negotiated = FALSE;
    return gst_base_src_negotiate(GST_BASE_SRC(self)) && self->negotiated;
}

/* FALSE when the frame changed under the copy; *unusable when the buffer
 * cannot hold a frame of the caps at all (a pool's buffers too small). */
static gboolean receive_into_system_memory(GstVemoSrc *self, GstBuffer *buffer, spout_frame_info *frame,
                                           gboolean *unusable) {
    GstVideoFrame video;
    if (!gst_video_frame_map(&video, &self->info, buffer, GST_MAP_WRITE)) {
        *unusable = TRUE;
        return FALSE;
    }
    gboolean received = spout_receive_image(self->spout, GST_VIDEO_FRAME_PLANE_DATA(&video, 0),
                                            GST_VIDEO_FRAME_WIDTH(&video), GST_VIDEO_FRAME_HEIGHT(&video), self->layout,
                                            GST_VIDEO_FRAME_PLANE_STRIDE(&video, 0), SPOUT_ROWS_TOP_FIRST, frame);
    gst_video_frame_unmap(&video);
    return received;
}

struct texture_receive {
    GstVemoSrc *self;
    GstBuffer *buffer;
    gboolean received;
};

/* Runs in GStreamer's GL thread. Mapping for GL writing there marks the
 * texture as the buffer's current contents. */
static void receive_texture_in_context(GstGLContext *context, gpointer data) {
    struct texture_receive *receive = data;
    GstVemoSrc *self = receive->self;
    GstVideoFrame video;
    if (!gst_video_frame_map(&video, &self->info, receive->buffer, GST_MAP_WRITE | GST_MAP_GL)) return;
    guint texture = *(guint *)GST_VIDEO_FRAME_PLANE_DATA(&video, 0);
    /* Frames keep OpenGL's bottom-row-first order and GStreamer's textures
     * hold the top row first: invert on the way in. */
    receive->received = spout_receive_texture(self->spout, texture, VEMO_GL_TEXTURE_2D, TRUE, 0) &&
                        spout_get_sender_width(self->spout) == self->frame_width &&
                        spout_get_sender_height(self->spout) == self->frame_height;
    gst_video_frame_unmap(&video);
    GstGLSyncMeta *sync = gst_buffer_get_gl_sync_meta(receive->buffer);
    if (sync) gst_gl_sync_meta_set_sync_point(sync, context);
}

static GstFlowReturn gst_vemo_src_create(GstPushSrc *push, GstBuffer **out) {
    GstVemoSrc *self = GST_VEMO_SRC(push);
    GstBaseSrc *base = GST_BASE_SRC(push);
    for (;;) {
        spout_frame_info frame;
        switch (wait_for_frame(self, &frame)) {
            case WAIT_FRAME:
                break;
            case WAIT_FLUSHING:
                return GST_FLOW_FLUSHING;
            case WAIT_ENDED:
                GST_INFO_OBJECT(self, "no sender: ending the stream");
                return GST_FLOW_EOS;
            case WAIT_ERROR:
                return GST_FLOW_ERROR;
        }
        if (!follow_frame_size(self, &frame)) {
            if (g_atomic_int_get(&self->flushing)) return GST_FLOW_FLUSHING;
            GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                              ("Downstream accepts no video of the sender's size, %ux%u", frame.width, frame.height),
                              (NULL));
            return GST_FLOW_NOT_NEGOTIATED;
        }
        if (!self->gl_memory && !spout_format_receivable_in_memory(frame.gl_internal_format)) {
            GST_ELEMENT_ERROR(self, STREAM, FORMAT,
                              ("The sender's frames (OpenGL format 0x%x) reach system memory only "
                               "from 8-bit RGB(A) and float RGBA frames",
                               frame.gl_internal_format),
                              ("Ask for video/x-raw(memory:GLMemory) to take them as textures."));
            return GST_FLOW_ERROR;
        }

        GstBuffer *buffer = NULL;
        GstFlowReturn ret = GST_BASE_SRC_GET_CLASS(base)->alloc(base, -1, GST_VIDEO_INFO_SIZE(&self->info), &buffer);
        if (ret != GST_FLOW_OK) return ret;

        gboolean received;
        if (self->gl_memory) {
            struct texture_receive receive = {self, buffer, FALSE};
            gst_gl_context_thread_add(self->context, receive_texture_in_context, &receive);
            received = receive.received;
        } else {
            gboolean unusable = FALSE;
            received = receive_into_system_memory(self, buffer, &frame, &unusable);
            if (unusable) {
                GST_ELEMENT_ERROR(self, RESOURCE, WRITE,
                                  ("vemosrc got a buffer too small for a %ux%u frame", frame.width, frame.height),
                                  ("%" G_GSIZE_FORMAT " bytes", gst_buffer_get_size(buffer)));
                gst_buffer_unref(buffer);
                return GST_FLOW_ERROR;
            }
        }
        if (!received) {
            /* The sender changed size, went away or overtook the copy too often
             * between the look and the copy: look again. */
            gst_buffer_unref(buffer);
            continue;
        }
        GST_BUFFER_PTS(buffer) = running_time_of(self, frame.publish_time_ns);
        GST_BUFFER_OFFSET(buffer) = frame.frame_number;
        *out = buffer;
        return GST_FLOW_OK;
    }
}

static void gst_vemo_src_class_init(GstVemoSrcClass *klass) {
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass *base_src_class = GST_BASE_SRC_CLASS(klass);
    GstPushSrcClass *push_src_class = GST_PUSH_SRC_CLASS(klass);

    object_class->set_property = gst_vemo_src_set_property;
    object_class->get_property = gst_vemo_src_get_property;
    object_class->finalize = gst_vemo_src_finalize;

    g_object_class_install_property(
        object_class, PROP_SENDER_NAME,
        g_param_spec_string("sender-name", "Sender name",
                            "Name of the sender to receive (up to 255 bytes); empty follows the "
                            "active sender, the one registered most recently",
                            "", G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING));
    g_object_class_install_property(
        object_class, PROP_WAIT_FOR_SENDER,
        g_param_spec_boolean("wait-for-sender", "Wait for sender",
                             "While there is no such sender, wait for one to appear (TRUE) or "
                             "end the stream (FALSE)",
                             DEFAULT_WAIT_FOR_SENDER,
                             G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING));
    g_object_class_install_property(
        object_class, PROP_WARNING_TIMEOUT,
        g_param_spec_uint("warning-timeout", "Warning timeout",
                          "Milliseconds without the sender (no sender of that name) before a warning "
                          "message on the bus names it; the wait goes on (0: never warn)",
                          0, G_MAXUINT, DEFAULT_WARNING_TIMEOUT_MS,
                          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING));

    gst_element_class_set_static_metadata(element_class, "vemo source", "Source/Video",
                                          "Receives the frames of a vemo sender of another process", "vemo");
    gst_element_class_add_static_pad_template(element_class, &src_template);
    element_class->set_context = gst_vemo_src_set_context;
    element_class->change_state = gst_vemo_src_change_state;

    base_src_class->start = gst_vemo_src_start;
    base_src_class->stop = gst_vemo_src_stop;
    base_src_class->unlock = gst_vemo_src_unlock;
    base_src_class->unlock_stop = gst_vemo_src_unlock_stop;
    base_src_class->get_caps = gst_vemo_src_get_caps;
    base_src_class->negotiate = gst_vemo_src_negotiate;
    base_src_class->set_caps = gst_vemo_src_set_caps;
    base_src_class->decide_allocation = gst_vemo_src_decide_allocation;
    base_src_class->query = gst_vemo_src_query;
    push_src_class->create = gst_vemo_src_create;

    GST_DEBUG_CATEGORY_INIT(vemo_src_debug, "vemosrc", 0, "vemo source");
}
