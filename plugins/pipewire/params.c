/* The format parameters both directions announce, and what a negotiated
 * format says about the memory of the buffers, built as PipeWire's DMA-BUF
 * page describes: for each format a DMA-BUF EnumFormat, whose modifier
 * property lists the modifiers that can be made or read (mandatory, left
 * for the allocating side to fixate), placed first so that it is
 * preferred, then the same format without a modifier, for memfds. A peer
 * that knows no modifiers matches only the second.
 *
 * Pure code on SPA's pod builder: no stream, no device. */
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include "mirror.h"

static void add_video_format(struct spa_pod_builder* b, const uint32_t* formats, size_t count) {
    struct spa_pod_frame f;
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_format, 0);
    if (count == 1) {
        spa_pod_builder_id(b, formats[0]);
        return;
    }
    spa_pod_builder_push_choice(b, &f, SPA_CHOICE_Enum, 0);
    spa_pod_builder_id(b, formats[0]); /* the default, which a choice lists first */
    for (size_t i = 0; i < count; ++i) spa_pod_builder_id(b, formats[i]);
    spa_pod_builder_pop(b, &f);
}

static void add_modifiers(struct spa_pod_builder* b, const uint64_t* modifiers, size_t count, bool fixated) {
    struct spa_pod_frame f;
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_modifier,
                         SPA_POD_PROP_FLAG_MANDATORY | (fixated ? 0 : SPA_POD_PROP_FLAG_DONT_FIXATE));
    spa_pod_builder_push_choice(b, &f, SPA_CHOICE_Enum, 0);
    spa_pod_builder_long(b, (int64_t)modifiers[0]);
    for (size_t i = 0; i < count; ++i) spa_pod_builder_long(b, (int64_t)modifiers[i]);
    spa_pod_builder_pop(b, &f);
}

/* One EnumFormat; modifiers NULL for the memfd one. */
static const struct spa_pod* enum_format(struct spa_pod_builder* b, const uint32_t* formats, size_t format_count,
                                         const uint64_t* modifiers, size_t modifier_count, bool fixated,
                                         const struct spa_rectangle* size, bool any_size) {
    struct spa_pod_frame f;
    spa_pod_builder_push_object(b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
    add_video_format(b, formats, format_count);
    if (modifiers != NULL && modifier_count > 0) add_modifiers(b, modifiers, modifier_count, fixated);
    if (any_size) {
        spa_pod_builder_add(
            b, SPA_FORMAT_VIDEO_size,
            SPA_POD_CHOICE_RANGE_Rectangle(&SPA_RECTANGLE(320, 240), &SPA_RECTANGLE(1, 1),
                                           &SPA_RECTANGLE(VEMO_PW_MAX_SIDE, VEMO_PW_MAX_SIDE)),
            SPA_FORMAT_VIDEO_framerate,
            SPA_POD_CHOICE_RANGE_Fraction(&SPA_FRACTION(30, 1), &SPA_FRACTION(0, 1), &SPA_FRACTION(1000, 1)), 0);
    } else {
        /* Frames come when the sender publishes them: a variable rate. */
        spa_pod_builder_add(b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(size), SPA_FORMAT_VIDEO_framerate,
                            SPA_POD_Fraction(&SPA_FRACTION(0, 1)), 0);
    }
    return spa_pod_builder_pop(b, &f);
}

size_t vemo_pw_publish_formats(struct spa_pod_builder* b, uint32_t width, uint32_t height, uint32_t gl_internal_format,
                               const uint64_t* modifiers, size_t modifier_count, const struct spa_pod* params[2]) {
    uint32_t formats[2];
    const size_t count = vemo_pw_offer_for(gl_internal_format, formats);
    if (count == 0) return 0;
    const struct spa_rectangle size = SPA_RECTANGLE(width, height);
    size_t n = 0;
    if (modifier_count > 0)
        params[n++] = enum_format(b, formats, count, modifiers, modifier_count, false, &size, false);
    params[n++] = enum_format(b, formats, count, NULL, 0, false, &size, false);
    for (size_t i = 0; i < n; ++i) {
        if (params[i] == NULL) return 0; /* the builder ran out of room */
    }
    return n;
}

const struct spa_pod* vemo_pw_fixated_format(struct spa_pod_builder* b, uint32_t width, uint32_t height,
                                             uint32_t spa_format, uint64_t modifier) {
    const struct spa_rectangle size = SPA_RECTANGLE(width, height);
    return enum_format(b, &spa_format, 1, &modifier, 1, true, &size, false);
}

size_t vemo_pw_receive_formats(struct spa_pod_builder* b, const uint64_t* modifiers, size_t modifier_count,
                               const struct spa_pod* params[2]) {
    const uint32_t* formats;
    const size_t count = vemo_pw_receivable(&formats);
    size_t n = 0;
    if (modifier_count > 0) params[n++] = enum_format(b, formats, count, modifiers, modifier_count, false, NULL, true);
    params[n++] = enum_format(b, formats, count, NULL, 0, false, NULL, true);
    for (size_t i = 0; i < n; ++i) {
        if (params[i] == NULL) return 0;
    }
    return n;
}

enum vemo_pw_memory vemo_pw_negotiated_memory(const struct spa_pod* format, const uint64_t* ours, size_t our_count,
                                              uint64_t* modifier) {
    const struct spa_pod_prop* prop = spa_pod_find_prop(format, NULL, SPA_FORMAT_VIDEO_modifier);
    if (prop == NULL) return VEMO_PW_MEMFD;
    uint32_t count = 0, choice = 0;
    const struct spa_pod* values = spa_pod_get_values(&prop->value, &count, &choice);
    if (values == NULL || values->type != SPA_TYPE_Long || count == 0) return VEMO_PW_DMABUF_NONE;
    const int64_t* theirs = SPA_POD_BODY_CONST(values);
    /* A choice's first value is its default, which it lists again. */
    const uint32_t first = (choice != SPA_CHOICE_None && count > 1) ? 1 : 0;
    /* Left open (the flag kept), even with one value in common: the
     * producer announces the fixated format, and the link's next format
     * carries that one modifier as a plain value. */
    const bool open = (prop->flags & SPA_POD_PROP_FLAG_DONT_FIXATE) && choice != SPA_CHOICE_None;
    /* Our order is our preference: the first of ours the peer also takes. */
    for (size_t o = 0; o < our_count; ++o) {
        for (uint32_t t = first; t < count; ++t) {
            if ((uint64_t)theirs[t] != ours[o]) continue;
            *modifier = ours[o];
            return open ? VEMO_PW_DMABUF_FIXATE : VEMO_PW_DMABUF;
        }
    }
    return VEMO_PW_DMABUF_NONE;
}
