/* vemosrc: a live source of the frames of a vemo sender. */
#ifndef VEMO_SRC_H
#define VEMO_SRC_H

#include <gst/base/gstpushsrc.h>

G_BEGIN_DECLS

#define GST_TYPE_VEMO_SRC (gst_vemo_src_get_type())
G_DECLARE_FINAL_TYPE(GstVemoSrc, gst_vemo_src, GST, VEMO_SRC, GstPushSrc)

G_END_DECLS

#endif
