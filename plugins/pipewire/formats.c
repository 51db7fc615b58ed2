/* The formats that cross between vemo frames and PipeWire buffers, in one
 * table, so that publishing and receiving agree on every name and size. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "mirror.h"

/* The GL internal formats a vemo frame can carry that the library's image
 * receive delivers. */
enum {
    GL_RGB8 = 0x8051,
    GL_RGBA8 = 0x8058,
    GL_SRGB8 = 0x8C41,
    GL_SRGB8_ALPHA8 = 0x8C43,
    GL_RGBA16F = 0x881A,
    GL_RGBA32F = 0x8814,
};

struct format_row {
    uint32_t spa;
    spout_pixel_layout layout;
    uint32_t bytes_per_pixel;
    const char* name;
};

static const struct format_row kFormats[] = {
    {SPA_VIDEO_FORMAT_RGBA, SPOUT_PIXELS_RGBA8, 4, "RGBA"},
    {SPA_VIDEO_FORMAT_BGRA, SPOUT_PIXELS_BGRA8, 4, "BGRA"},
    {SPA_VIDEO_FORMAT_RGBx, SPOUT_PIXELS_RGBX8, 4, "RGBx"},
    {SPA_VIDEO_FORMAT_BGRx, SPOUT_PIXELS_BGRX8, 4, "BGRx"},
    {SPA_VIDEO_FORMAT_RGB, SPOUT_PIXELS_RGB8, 3, "RGB"},
    {SPA_VIDEO_FORMAT_BGR, SPOUT_PIXELS_BGR8, 3, "BGR"},
    {SPA_VIDEO_FORMAT_GRAY8, SPOUT_PIXELS_GRAY8, 1, "GRAY8"},
    {SPA_VIDEO_FORMAT_RGBA_F16, SPOUT_PIXELS_RGBA16F, 8, "RGBA_F16"},
    {SPA_VIDEO_FORMAT_RGBA_F32, SPOUT_PIXELS_RGBA32F, 16, "RGBA_F32"},
};

static const uint32_t kReceivable[] = {
    SPA_VIDEO_FORMAT_RGBA,  SPA_VIDEO_FORMAT_BGRA,     SPA_VIDEO_FORMAT_RGBx,
    SPA_VIDEO_FORMAT_BGRx,  SPA_VIDEO_FORMAT_RGB,      SPA_VIDEO_FORMAT_BGR,
    SPA_VIDEO_FORMAT_GRAY8, SPA_VIDEO_FORMAT_RGBA_F16, SPA_VIDEO_FORMAT_RGBA_F32,
};

static const struct format_row* row_of(uint32_t spa_format) {
    for (size_t i = 0; i < sizeof kFormats / sizeof kFormats[0]; ++i) {
        if (kFormats[i].spa == spa_format) return &kFormats[i];
    }
    return NULL;
}

size_t vemo_pw_offer_for(uint32_t gl_internal_format, uint32_t spa_formats[2]) {
    switch (gl_internal_format) {
        case GL_RGBA8:
        case GL_SRGB8_ALPHA8:
        case GL_RGB8:
        case GL_SRGB8:
            spa_formats[0] = SPA_VIDEO_FORMAT_RGBA;
            return 1;
        /* Float frames go bit for bit where the consumer takes SPA's float
         * formats; the rest (GStreamer has no float video format) get RGBA,
         * clamped and rounded inside the one copy. */
        case GL_RGBA16F:
            spa_formats[0] = SPA_VIDEO_FORMAT_RGBA_F16;
            spa_formats[1] = SPA_VIDEO_FORMAT_RGBA;
            return 2;
        case GL_RGBA32F:
            spa_formats[0] = SPA_VIDEO_FORMAT_RGBA_F32;
            spa_formats[1] = SPA_VIDEO_FORMAT_RGBA;
            return 2;
        default:
            return 0;
    }
}

spout_pixel_layout vemo_pw_layout_of(uint32_t spa_format) {
    const struct format_row* row = row_of(spa_format);
    return row ? row->layout : (spout_pixel_layout)0;
}

uint32_t vemo_pw_bytes_per_pixel(uint32_t spa_format) {
    const struct format_row* row = row_of(spa_format);
    return row ? row->bytes_per_pixel : 0;
}

size_t vemo_pw_receivable(const uint32_t** spa_formats) {
    *spa_formats = kReceivable;
    return sizeof kReceivable / sizeof kReceivable[0];
}

const char* vemo_pw_format_name(uint32_t spa_format) {
    const struct format_row* row = row_of(spa_format);
    return row ? row->name : "another format";
}

void vemo_pw_node_name(const char* sender_name, char* out, size_t out_size) {
    static const char kPrefix[] = "vemo.";
    size_t at = 0;
    if (out_size == 0) return;
    for (const char* c = kPrefix; *c && at + 1 < out_size; ++c) out[at++] = *c;
    for (const unsigned char* c = (const unsigned char*)sender_name; *c && at + 1 < out_size; ++c) {
        /* Names are UTF-8 (the library refuses others): one "_" per
         * character, so the continuation bytes of one add nothing. */
        if ((*c & 0xC0) == 0x80) continue;
        const int keep = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
                         *c == '.' || *c == '_' || *c == '-';
        out[at++] = keep ? (char)*c : '_';
    }
    out[at] = '\0';
}
