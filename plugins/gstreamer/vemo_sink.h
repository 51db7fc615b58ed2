/* vemosink: publishes each buffer it is given as a frame of a vemo sender. */
#ifndef VEMO_SINK_H
#define VEMO_SINK_H

#include <gst/video/gstvideosink.h>

G_BEGIN_DECLS

#define GST_TYPE_VEMO_SINK (gst_vemo_sink_get_type())
G_DECLARE_FINAL_TYPE(GstVemoSink, gst_vemo_sink, GST, VEMO_SINK, GstVideoSink)

G_END_DECLS

#endif
