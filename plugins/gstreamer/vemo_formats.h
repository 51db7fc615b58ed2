/* How GStreamer's raw video formats map onto the library's pixel layouts. */
#ifndef VEMO_FORMATS_H
#define VEMO_FORMATS_H

#include <gst/video/video.h>
#include <spout_c.h>

G_BEGIN_DECLS

/* The layout of a GStreamer format vemo can publish or deliver, or 0 for
 * a format it cannot. */
spout_pixel_layout vemo_layout_of_format(GstVideoFormat format);

/* The sender-name property's limit: the library's own, in bytes. */
#define VEMO_MAX_SENDER_NAME_BYTES SPOUT_MAX_NAME_BYTES

/* The only target the library shares, without a GL header in every file. */
#define VEMO_GL_TEXTURE_2D SPOUT_GL_TEXTURE_2D

G_END_DECLS

#endif
