/* vemosink: publishes each buffer as a frame of a vemo sender.
 *
 * System memory frames go to the library in one copy (spout_send_image),
 * which also turns GStreamer's top-row-first order into the bottom-row-first
 * order frames keep in shared memory. YUV frames, as decoders give them, are
 * converted to RGBA straight into the frame's place in shared memory
 * (spout_begin_image), so that the conversion is that one copy: a
 * videoconvert in front of the sink would make it a second. GL memory frames are read from their
 * texture inside GStreamer's own GL context thread (spout_send_texture,
 * inverted for the same reason), so no download element is needed. */
#include "vemo_sink.h"

#include <gst/gl/gl.h>
#include <spout_c.h>

#include "vemo_formats.h"
#include "vemo_gl.h"

GST_DEBUG_CATEGORY_STATIC(vemo_sink_debug);
#define GST_CAT_DEFAULT vemo_sink_debug

#define DEFAULT_SENDER_NAME "vemosink"

struct _GstVemoSink {
    GstVideoSink parent;

    /* Guarded by the object lock: set by the application at any time. */
    gchar *sender_name;
    gboolean sender_name_changed;

    /* Streaming thread only (the GL thread runs while that thread waits). */
    spout_handle *spout;
    GstVideoInfo info;
    gboolean gl_memory;
    spout_pixel_layout layout;
    /* YUV to RGBA, for YUV caps; NULL otherwise. */
    GstVideoConverter *converter;
    GstVideoInfo rgba_info;
    /* The buffer published last, kept so that the frame shown at preroll is
     * not published again when it is rendered (see show_frame). */
    GstBuffer *last_published;
    GstClockTime last_published_pts;

    /* The display offered to upstream GL elements; see sink_query. */
    GstGLDisplay *display;
    GstGLContext *other_context;
};

enum {
    PROP_0,
    PROP_SENDER_NAME,
};

#define SYSTEM_FORMATS "{ RGBA, RGBx, BGRA, BGRx, RGB, BGR, GRAY8, I420, NV12 }"

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE(SYSTEM_FORMATS) "; " GST_VIDEO_CAPS_MAKE_WITH_FEATURES(
                                GST_CAPS_FEATURE_MEMORY_GL_MEMORY, "RGBA") ", texture-target = (string) 2D"));

G_DEFINE_TYPE(GstVemoSink, gst_vemo_sink, GST_TYPE_VIDEO_SINK);

static void gst_vemo_sink_init(GstVemoSink *self) {
    self->sender_name = g_strdup(DEFAULT_SENDER_NAME);
    self->sender_name_changed = TRUE;
    gst_video_info_init(&self->info);
}

static void gst_vemo_sink_finalize(GObject *object) {
    GstVemoSink *self = GST_VEMO_SINK(object);
    spout_destroy(self->spout);
    if (self->converter) gst_video_converter_free(self->converter);
    g_free(self->sender_name);
    gst_clear_object(&self->display);
    gst_clear_object(&self->other_context);
    G_OBJECT_CLASS(gst_vemo_sink_parent_class)->finalize(object);
}

static void gst_vemo_sink_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec) {
    GstVemoSink *self = GST_VEMO_SINK(object);
    switch (prop_id) {
        case PROP_SENDER_NAME:
            GST_OBJECT_LOCK(self);
            g_free(self->sender_name);
            self->sender_name = g_value_dup_string(value);
            self->sender_name_changed = TRUE;
            GST_OBJECT_UNLOCK(self);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
            break;
    }
}

static void gst_vemo_sink_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec) {
    GstVemoSink *self = GST_VEMO_SINK(object);
    switch (prop_id) {
        case PROP_SENDER_NAME:
            GST_OBJECT_LOCK(self);
            g_value_set_string(value, self->sender_name);
            GST_OBJECT_UNLOCK(self);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
            break;
    }
}

/* A name the library would refuse gets a message saying why, before any
 * frame, rather than a bare failure to publish. */
static gboolean sender_name_is_valid(GstVemoSink *self, const gchar *name) {
    switch (spout_check_sender_name(name ? name : "", name ? strlen(name) : 0)) {
        case SPOUT_STATUS_OK:
            return TRUE;
        case SPOUT_STATUS_NAME_EMPTY:
            GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("vemosink's sender-name is empty"),
                              ("Set sender-name to the name receivers will look for."));
            return FALSE;
        case SPOUT_STATUS_NAME_TOO_LONG:
            GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                              ("vemosink's sender-name is longer than %u bytes", (guint)VEMO_MAX_SENDER_NAME_BYTES),
                              (NULL));
            return FALSE;
        default:
            GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("vemosink's sender-name is not valid UTF-8"), (NULL));
            return FALSE;
    }
}

/* Hands a changed sender-name to the library; it takes over at the next
 * frame published. FALSE (with an error posted) for a name it would refuse. */
static gboolean apply_sender_name(GstVemoSink *self) {
    GST_OBJECT_LOCK(self);
    if (!self->sender_name_changed) {
        GST_OBJECT_UNLOCK(self);
        return TRUE;
    }
    gchar *name = g_strdup(self->sender_name);
    self->sender_name_changed = FALSE;
    GST_OBJECT_UNLOCK(self);

    gboolean valid = sender_name_is_valid(self, name);
    if (valid) spout_set_sender_name(self->spout, name);
    g_free(name);
    return valid;
}

static gboolean gst_vemo_sink_start(GstBaseSink *sink) {
    GstVemoSink *self = GST_VEMO_SINK(sink);
    self->spout = spout_create();
    if (self->spout == NULL) {
        GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("Out of memory"), (NULL));
        return FALSE;
    }
    GST_OBJECT_LOCK(self);
    self->sender_name_changed = TRUE;
    GST_OBJECT_UNLOCK(self);
    return apply_sender_name(self);
}

/* Withdraws the sender: receivers see it go at once rather than a frozen
 * frame. */
static gboolean gst_vemo_sink_stop(GstBaseSink *sink) {
    GstVemoSink *self = GST_VEMO_SINK(sink);
    spout_destroy(self->spout);
    self->spout = NULL;
    gst_clear_buffer(&self->last_published);
    return TRUE;
}

static gboolean gst_vemo_sink_set_caps(GstBaseSink *sink, GstCaps *caps) {
    GstVemoSink *self = GST_VEMO_SINK(sink);
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("vemosink cannot publish video described as %" GST_PTR_FORMAT, caps),
                          (NULL));
        return FALSE;
    }
    GstCapsFeatures *features = gst_caps_get_features(caps, 0);
    gboolean gl_memory = features && gst_caps_features_contains(features, GST_CAPS_FEATURE_MEMORY_GL_MEMORY);
    gboolean yuv = !gl_memory && GST_VIDEO_INFO_IS_YUV(&info);
    spout_pixel_layout layout = yuv ? SPOUT_PIXELS_RGBA8 : vemo_layout_of_format(GST_VIDEO_INFO_FORMAT(&info));
    if (layout == 0 || (gl_memory && layout != SPOUT_PIXELS_RGBA8)) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT,
                          ("vemosink cannot publish %s video%s",
                           gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info)), gl_memory ? " in GL memory" : ""),
                          (NULL));
        return FALSE;
    }
    GST_DEBUG_OBJECT(self, "publishing %dx%d %s%s", GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
                     gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info)), gl_memory ? " from GL memory" : "");
    if (self->converter) {
        gst_video_converter_free(self->converter);
        self->converter = NULL;
    }
    if (yuv) {
        /* RGBA of the same size; the colour matrix and range are the
         * input's, with videoconvert's defaults, so the pixels are those a
         * videoconvert in front of the sink would give. */
        gst_video_info_set_format(&self->rgba_info, GST_VIDEO_FORMAT_RGBA, GST_VIDEO_INFO_WIDTH(&info),
                                  GST_VIDEO_INFO_HEIGHT(&info));
        /* The converter changes the pixels only: the rest stays the input's. */
        GST_VIDEO_INFO_FPS_N(&self->rgba_info) = GST_VIDEO_INFO_FPS_N(&info);
        GST_VIDEO_INFO_FPS_D(&self->rgba_info) = GST_VIDEO_INFO_FPS_D(&info);
        GST_VIDEO_INFO_PAR_N(&self->rgba_info) = GST_VIDEO_INFO_PAR_N(&info);
        GST_VIDEO_INFO_PAR_D(&self->rgba_info) = GST_VIDEO_INFO_PAR_D(&info);
        GST_VIDEO_INFO_INTERLACE_MODE(&self->rgba_info) = GST_VIDEO_INFO_INTERLACE_MODE(&info);
        self->converter = gst_video_converter_new(&info, &self->rgba_info, NULL);
        if (self->converter == NULL) {
            GST_ELEMENT_ERROR(
                self, STREAM, FORMAT,
                ("vemosink cannot convert %s video to RGBA", gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info))),
                (NULL));
            return FALSE;
        }
    }
    self->info = info;
    self->gl_memory = gl_memory;
    self->layout = layout;
    return TRUE;
}

/* The library's reason, in its words: a name another live sender has, a
 * name that is not UTF-8, shared memory that could not be made, ... */
static void post_send_failure(GstVemoSink *self) {
    GST_OBJECT_LOCK(self);
    gchar *name = g_strdup(self->sender_name);
    GST_OBJECT_UNLOCK(self);
    spout_status status = spout_last_status(self->spout);
    const char *detail = spout_last_status_detail(self->spout);
    GST_ELEMENT_ERROR(self, RESOURCE, WRITE,
                      ("vemosink could not publish a frame as sender \"%s\": %s", name, spout_status_text(status)),
                      ("%s", detail ? detail : ""));
    g_free(name);
}

static GstFlowReturn send_system_memory(GstVemoSink *self, GstBuffer *buffer) {
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &self->info, buffer, GST_MAP_READ)) {
        GST_ELEMENT_ERROR(self, STREAM, FAILED, ("Could not read a video buffer"), (NULL));
        return GST_FLOW_ERROR;
    }
    gboolean sent = spout_send_image(self->spout, GST_VIDEO_FRAME_PLANE_DATA(&frame, 0), GST_VIDEO_FRAME_WIDTH(&frame),
                                     GST_VIDEO_FRAME_HEIGHT(&frame), self->layout,
                                     GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), SPOUT_ROWS_TOP_FIRST);
    gst_video_frame_unmap(&frame);
    if (!sent) {
        post_send_failure(self);
        return GST_FLOW_ERROR;
    }
    return GST_FLOW_OK;
}

/* Converts into the frame's place in shared memory, then publishes it. The
 * place holds the bottom row first, so the converter writes the picture's
 * top row at the view's top row and steps by its (negative) row stride. */
static GstFlowReturn send_converted(GstVemoSink *self, GstBuffer *buffer) {
    GstVideoFrame source;
    if (!gst_video_frame_map(&source, &self->info, buffer, GST_MAP_READ)) {
        GST_ELEMENT_ERROR(self, STREAM, FAILED, ("Could not read a video buffer"), (NULL));
        return GST_FLOW_ERROR;
    }
    spout_image_view view;
    if (!spout_begin_image(self->spout, (uint32_t)GST_VIDEO_INFO_WIDTH(&self->rgba_info),
                           (uint32_t)GST_VIDEO_INFO_HEIGHT(&self->rgba_info), SPOUT_PIXELS_RGBA8, &view)) {
        gst_video_frame_unmap(&source);
        post_send_failure(self);
        return GST_FLOW_ERROR;
    }
    GstVideoFrame target = {0};
    target.info = self->rgba_info;
    target.info.stride[0] = (gint)view.row_stride;
    target.info.offset[0] = 0;
    target.data[0] = view.top_row;
    gst_video_converter_frame(self->converter, &source, &target);
    gst_video_frame_unmap(&source);
    if (!spout_commit_image(self->spout)) {
        post_send_failure(self);
        return GST_FLOW_ERROR;
    }
    return GST_FLOW_OK;
}

struct texture_send {
    GstVemoSink *self;
    GstGLSyncMeta *sync;
    guint texture;
    gboolean sent;
};

/* Runs in GStreamer's GL thread, where the texture's context is current. */
static void send_texture_in_context(GstGLContext *context, gpointer data) {
    struct texture_send *send = data;
    if (send->sync) gst_gl_sync_meta_wait(send->sync, context);
    /* A GStreamer texture holds the top row first, the reverse of the order
     * receivers expect of a texture; invert so they get the picture upright. */
    send->sent =
        spout_send_texture(send->self->spout, send->texture, VEMO_GL_TEXTURE_2D,
                           GST_VIDEO_INFO_WIDTH(&send->self->info), GST_VIDEO_INFO_HEIGHT(&send->self->info), TRUE, 0);
}

static GstFlowReturn send_gl_memory(GstVemoSink *self, GstBuffer *buffer) {
    GstMemory *memory = gst_buffer_peek_memory(buffer, 0);
    if (!gst_is_gl_memory(memory)) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("vemosink was promised GL memory and given another kind"), (NULL));
        return GST_FLOW_ERROR;
    }
    GstGLContext *context = GST_GL_BASE_MEMORY_CAST(memory)->context;
    if (!vemo_gl_check_desktop(GST_ELEMENT(self), context)) return GST_FLOW_ERROR;

    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &self->info, buffer, GST_MAP_READ | GST_MAP_GL)) {
        GST_ELEMENT_ERROR(self, STREAM, FAILED, ("Could not map a GL buffer"), (NULL));
        return GST_FLOW_ERROR;
    }
    struct texture_send send = {
        .self = self,
        .sync = gst_buffer_get_gl_sync_meta(buffer),
        .texture = *(guint *)GST_VIDEO_FRAME_PLANE_DATA(&frame, 0),
        .sent = FALSE,
    };
    gst_gl_context_thread_add(context, send_texture_in_context, &send);
    gst_video_frame_unmap(&frame);
    if (!send.sent) {
        post_send_failure(self);
        return GST_FLOW_ERROR;
    }
    return GST_FLOW_OK;
}

static GstFlowReturn gst_vemo_sink_show_frame(GstVideoSink *video_sink, GstBuffer *buffer) {
    GstVemoSink *self = GST_VEMO_SINK(video_sink);
    /* A paused pipeline publishes its preroll frame, as a video sink shows
     * it; the same buffer rendered on PLAYING is not a new frame. */
    if (buffer == self->last_published && GST_BUFFER_PTS(buffer) == self->last_published_pts) return GST_FLOW_OK;
    if (!apply_sender_name(self)) return GST_FLOW_ERROR;
    GstFlowReturn ret = self->gl_memory   ? send_gl_memory(self, buffer)
                        : self->converter ? send_converted(self, buffer)
                                          : send_system_memory(self, buffer);
    if (ret == GST_FLOW_OK) {
        gst_buffer_replace(&self->last_published, buffer);
        self->last_published_pts = GST_BUFFER_PTS(buffer);
    }
    return ret;
}

static gboolean gst_vemo_sink_event(GstBaseSink *sink, GstEvent *event) {
    GstVemoSink *self = GST_VEMO_SINK(sink);
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS && self->spout) {
        spout_release_sender(self->spout);
        gst_clear_buffer(&self->last_published);
    }
    return GST_BASE_SINK_CLASS(gst_vemo_sink_parent_class)->event(sink, event);
}

/* Upstream GL elements ask their neighbours for a GL display before they
 * make a context. Offering one limited to desktop OpenGL keeps them off
 * OpenGL ES, which the library cannot read, without any setting. The
 * display is made only when a GL element asks, so system-memory pipelines
 * never open one. */
static gboolean gst_vemo_sink_query(GstBaseSink *sink, GstQuery *query) {
    GstVemoSink *self = GST_VEMO_SINK(sink);
    if (GST_QUERY_TYPE(query) == GST_QUERY_CONTEXT) {
        const gchar *type = NULL;
        gst_query_parse_context_type(query, &type);
        if (g_strcmp0(type, GST_GL_DISPLAY_CONTEXT_TYPE) == 0) {
            if (self->display == NULL && gst_gl_ensure_element_data(self, &self->display, &self->other_context))
                vemo_gl_prefer_desktop(self->display);
            if (gst_gl_handle_context_query(GST_ELEMENT(self), query, self->display, NULL, self->other_context))
                return TRUE;
        }
    }
    return GST_BASE_SINK_CLASS(gst_vemo_sink_parent_class)->query(sink, query);
}

static void gst_vemo_sink_set_context(GstElement *element, GstContext *context) {
    GstVemoSink *self = GST_VEMO_SINK(element);
    gst_gl_handle_set_context(element, context, &self->display, &self->other_context);
    vemo_gl_prefer_desktop(self->display);
    GST_ELEMENT_CLASS(gst_vemo_sink_parent_class)->set_context(element, context);
}

static GstStateChangeReturn gst_vemo_sink_change_state(GstElement *element, GstStateChange transition) {
    GstVemoSink *self = GST_VEMO_SINK(element);
    GstStateChangeReturn ret = GST_ELEMENT_CLASS(gst_vemo_sink_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
        gst_clear_object(&self->display);
        gst_clear_object(&self->other_context);
    }
    return ret;
}

static void gst_vemo_sink_class_init(GstVemoSinkClass *klass) {
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
    GstBaseSinkClass *base_sink_class = GST_BASE_SINK_CLASS(klass);
    GstVideoSinkClass *video_sink_class = GST_VIDEO_SINK_CLASS(klass);

    object_class->set_property = gst_vemo_sink_set_property;
    object_class->get_property = gst_vemo_sink_get_property;
    object_class->finalize = gst_vemo_sink_finalize;

    g_object_class_install_property(
        object_class, PROP_SENDER_NAME,
        g_param_spec_string("sender-name", "Sender name",
                            "Name receivers find the frames under (1 to 255 bytes, unique among "
                            "the user's live senders); a new name takes over at the next frame",
                            DEFAULT_SENDER_NAME,
                            G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING));

    gst_element_class_set_static_metadata(element_class, "vemo sink", "Sink/Video",
                                          "Publishes video frames as a vemo sender, for other processes to receive",
                                          "vemo");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    element_class->set_context = gst_vemo_sink_set_context;
    element_class->change_state = gst_vemo_sink_change_state;

    base_sink_class->start = gst_vemo_sink_start;
    base_sink_class->stop = gst_vemo_sink_stop;
    base_sink_class->set_caps = gst_vemo_sink_set_caps;
    base_sink_class->event = gst_vemo_sink_event;
    base_sink_class->query = gst_vemo_sink_query;
    video_sink_class->show_frame = gst_vemo_sink_show_frame;

    GST_DEBUG_CATEGORY_INIT(vemo_sink_debug, "vemosink", 0, "vemo sink");
}
