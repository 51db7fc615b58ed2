/* The GStreamer plugin "vemo": vemosink publishes a pipeline's frames as a
 * vemo sender, vemosrc brings a vemo sender's frames into a pipeline. */
#include <gst/gst.h>

#include "vemo_sink.h"
#include "vemo_src.h"

#ifndef PACKAGE
#define PACKAGE "vemo"
#endif

static gboolean plugin_init(GstPlugin* plugin) {
    return gst_element_register(plugin, "vemosink", GST_RANK_NONE, GST_TYPE_VEMO_SINK) &&
           gst_element_register(plugin, "vemosrc", GST_RANK_NONE, GST_TYPE_VEMO_SRC);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, vemo, "Share video frames with other processes through vemo",
                  plugin_init, VEMO_VERSION, "MIT", "vemo", "vemo")
