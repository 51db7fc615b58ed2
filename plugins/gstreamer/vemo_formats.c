/*
 * Translates the GStreamer formats vemo handles into the library's pixel layouts, one to one.
 */
#include "vemo_formats.h"

spout_pixel_layout vemo_layout_of_format(GstVideoFormat format) {
    switch (format) {
        case GST_VIDEO_FORMAT_RGBA:
            return SPOUT_PIXELS_RGBA8;
        case GST_VIDEO_FORMAT_BGRA:
            return SPOUT_PIXELS_BGRA8;
        case GST_VIDEO_FORMAT_RGBx:
            return SPOUT_PIXELS_RGBX8;
        case GST_VIDEO_FORMAT_BGRx:
            return SPOUT_PIXELS_BGRX8;
        case GST_VIDEO_FORMAT_RGB:
            return SPOUT_PIXELS_RGB8;
        case GST_VIDEO_FORMAT_BGR:
            return SPOUT_PIXELS_BGR8;
        case GST_VIDEO_FORMAT_GRAY8:
            return SPOUT_PIXELS_GRAY8;
        /* Any other format gives 0, which set_caps treats as a refusal; the sink picks RGBA for
           YUV formats itself, without asking here. */
        default:
            return (spout_pixel_layout)0;
    }
}
