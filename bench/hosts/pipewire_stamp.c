/* The two ends of the PipeWire benchmark rows, the same for every path so
 * that only the way between them differs.
 *
 *   pipewire_stamp produce WIDTH HEIGHT FPS SINK...
 *       videotestsrc ! RGBA ! SINK, each frame stamped in its first 16 bytes
 *       (top row, left) with its number and the CLOCK_MONOTONIC time at which
 *       it is handed to SINK. FPS 0: as fast as SINK takes frames; otherwise
 *       the source is live and makes FPS frames a second on the pipeline
 *       clock. The stamp is written after the source's wait, so that it
 *       times the way to the consumer and not the pacing.
 *   pipewire_stamp consume SOURCE...
 *       SOURCE ! RGBA ! fakesink; for each frame a line
 *       "NUMBER STAMP_NS ARRIVAL_NS" on stdout, read from its pixels.
 *
 * Built by bench/hosts/pipewire.py with the GStreamer development files. */
#include <glib-unix.h>
#include <gst/gst.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static guint64 monotonic_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (guint64)now.tv_sec * 1000000000u + (guint64)now.tv_nsec;
}

static guint64 produced;

static GstPadProbeReturn stamp(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    (void)pad;
    (void)data;
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        if (map.size >= 16) {
            const guint64 words[2] = {produced++, monotonic_ns()};
            memcpy(map.data, words, sizeof words);
        }
        gst_buffer_unmap(buffer, &map);
    }
    return GST_PAD_PROBE_OK;
}

static GstPadProbeReturn read_stamp(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    (void)pad;
    (void)data;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        guint64 words[2];
        if (map.size >= sizeof words) {
            memcpy(words, map.data, sizeof words);
            const guint64 now = monotonic_ns();
            printf("%" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT " %" G_GSIZE_FORMAT "\n", words[0],
                   words[1], now, map.size);
        }
        gst_buffer_unmap(buffer, &map);
    }
    return GST_PAD_PROBE_OK;
}

static gboolean on_message(GstBus* bus, GstMessage* message, gpointer loop) {
    (void)bus;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = NULL;
        gst_message_parse_error(message, &error, NULL);
        fprintf(stderr, "pipewire_stamp: %s\n", error ? error->message : "error");
        g_clear_error(&error);
        g_main_loop_quit(loop);
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
        g_main_loop_quit(loop);
    }
    return TRUE;
}

static gboolean on_signal(gpointer loop) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

static gchar* joined(int argc, char** argv) {
    GString* text = g_string_new(NULL);
    for (int i = 0; i < argc; ++i) g_string_append_printf(text, "%s%s", i ? " " : "", argv[i]);
    return g_string_free(text, FALSE);
}

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    setvbuf(stdout, NULL, _IOLBF, 0);
    gchar* description = NULL;
    const gboolean producing = argc >= 6 && strcmp(argv[1], "produce") == 0;
    if (producing) {
        const int fps = atoi(argv[4]);
        gchar* sink = joined(argc - 5, argv + 5);
        description = g_strdup_printf(
            "videotestsrc pattern=solid-color is-live=%s ! video/x-raw,format=RGBA,width=%s,height=%s,framerate=%d/1 "
            "! identity name=stamp ! %s sync=false",
            fps > 0 ? "true" : "false", argv[2], argv[3], fps > 0 ? fps : 1000, sink);
        g_free(sink);
    } else if (argc >= 3 && strcmp(argv[1], "consume") == 0) {
        gchar* source = joined(argc - 2, argv + 2);
        description =
            g_strdup_printf("%s ! video/x-raw,format=RGBA ! identity name=stamp ! fakesink sync=false", source);
        g_free(source);
    } else {
        fprintf(stderr, "usage: pipewire_stamp produce WIDTH HEIGHT FPS SINK... | consume SOURCE...\n");
        return 1;
    }
    GError* error = NULL;
    GstElement* pipeline = gst_parse_launch(description, &error);
    g_free(description);
    if (pipeline == NULL) {
        fprintf(stderr, "pipewire_stamp: %s\n", error ? error->message : "cannot build the pipeline");
        return 1;
    }
    GstElement* identity = gst_bin_get_by_name(GST_BIN(pipeline), "stamp");
    GstPad* pad = gst_element_get_static_pad(identity, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, producing ? stamp : read_stamp, NULL, NULL);
    gst_object_unref(pad);
    gst_object_unref(identity);

    GMainLoop* loop = g_main_loop_new(NULL, FALSE);
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_add_watch(bus, on_message, loop);
    gst_object_unref(bus);
    g_unix_signal_add(SIGINT, on_signal, loop);
    g_unix_signal_add(SIGTERM, on_signal, loop);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    g_main_loop_run(loop);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    g_main_loop_unref(loop);
    return 0;
}
