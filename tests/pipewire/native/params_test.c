/* The format parameters vemo-pipewire announces and reads, built and taken
 * apart with SPA's own parsers and its own intersection (what PipeWire does
 * between two nodes): DMA-BUF first where modifiers exist, memfds always,
 * and the producer's fixation on one modifier. */
#include <spa/param/video/format-utils.h>
#include <spa/pod/filter.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mirror.h"

#define GL_RGBA8 0x8058
#define GL_RGBA32F 0x8814
#define LINEAR 0ull
#define TILED 0x0100000000000001ull /* a vendor's tiling, as drm_fourcc.h encodes it */

static int failures;
#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                \
        }                                                              \
    } while (0)

/* Returns NULL when the pod carries no modifier property, which is how a memfd-only format is
   recognised. */
static const struct spa_pod_prop* modifier_of(const struct spa_pod* pod) {
    return spa_pod_find_prop(pod, NULL, SPA_FORMAT_VIDEO_modifier);
}

/* What PipeWire's negotiation makes of a producer's and a consumer's
 * EnumFormats: the first pair that intersects, fixated like a link does
 * (DONT_FIXATE choices are left open). */
static const struct spa_pod* negotiate(struct spa_pod_builder* b, const struct spa_pod* const* producer, size_t np,
                                       const struct spa_pod* const* consumer, size_t nc) {
    /* The producer's list is the outer loop, so the producer's order of preference decides between
       several intersecting pairs. */
    for (size_t i = 0; i < np; ++i) {
        for (size_t j = 0; j < nc; ++j) {
            struct spa_pod* result = NULL;
            /* spa_pod_filter writes the intersection into b, so the builder needs room for every
               attempt as well as for the params it already holds. */
            if (spa_pod_filter(b, &result, producer[i], consumer[j]) >= 0 && result != NULL) {
                spa_pod_fixate(result);
                return result;
            }
        }
    }
    return NULL;
}

static void test_memfd_alone_without_modifiers(void) {
    uint8_t storage[2048];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const struct spa_pod* params[2];
    /* Width 33 and height 17 are passed without a modifier list, which yields a single param with
       no modifier property. */
    CHECK(vemo_pw_publish_formats(&b, 33, 17, GL_RGBA8, NULL, 0, params) == 1);
    CHECK(modifier_of(params[0]) == NULL);
    struct spa_video_info_raw info;
    CHECK(spa_format_video_raw_parse(params[0], &info) >= 0);
    CHECK(info.format == SPA_VIDEO_FORMAT_RGBA && info.size.width == 33 && info.size.height == 17);
    /* An internal format that has no PipeWire counterpart produces no params at all. */
    CHECK(vemo_pw_publish_formats(&b, 33, 17, 0x1234, NULL, 0, params) == 0); /* no PipeWire format */
    uint64_t chosen = 99;
    /* 99 is a sentinel: a memfd result must leave the modifier output untouched. */
    CHECK(vemo_pw_negotiated_memory(params[0], NULL, 0, &chosen) == VEMO_PW_MEMFD && chosen == 99);
}

static void test_dmabuf_first_with_open_modifiers(void) {
    uint8_t storage[2048];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const struct spa_pod* params[2];
    const uint64_t ours[] = {TILED, LINEAR};
    CHECK(vemo_pw_publish_formats(&b, 64, 48, GL_RGBA32F, ours, 2, params) == 2);
    const struct spa_pod_prop* prop = modifier_of(params[0]);
    CHECK(prop != NULL && modifier_of(params[1]) == NULL);
    if (prop == NULL) return;
    /* The mandatory flag keeps the DMA-BUF param from matching a consumer without modifiers.
       Leaving it open lets the producer pick one later. */
    CHECK(prop->flags == (SPA_POD_PROP_FLAG_MANDATORY | SPA_POD_PROP_FLAG_DONT_FIXATE));
    uint32_t count = 0, choice = 0;
    const struct spa_pod* values = spa_pod_get_values(&prop->value, &count, &choice);
    /* A SPA Enum choice lists its default first, then the alternatives. So two modifiers give
       three values, with the default at index 0. */
    CHECK(choice == SPA_CHOICE_Enum && count == 3 && values->type == SPA_TYPE_Long);
    const int64_t* mods = SPA_POD_BODY_CONST(values);
    /* Indices 1 and 2 keep the order given in ours. */
    CHECK((uint64_t)mods[1] == TILED && (uint64_t)mods[2] == LINEAR);
    /* The same formats in both: float first, RGBA for consumers without float. */
    for (int i = 0; i < 2; ++i) {
        const struct spa_pod_prop* f = spa_pod_find_prop(params[i], NULL, SPA_FORMAT_VIDEO_format);
        /* The format choice has the same layout: the default, then RGBA_F32, then RGBA. */
        const uint32_t* ids = SPA_POD_BODY_CONST(spa_pod_get_values(&f->value, &count, &choice));
        CHECK(count == 3 && ids[1] == SPA_VIDEO_FORMAT_RGBA_F32 && ids[2] == SPA_VIDEO_FORMAT_RGBA);
    }
}

/* A table of consumers against an exporter of a tiling and linear, in that
 * order of preference: what the link ends with, and what each side reads. */
static void test_negotiation_against_consumers(void) {
    /* This is the producer's order of preference: the tiling first, then linear. */
    const uint64_t exported[] = {TILED, LINEAR};
    struct {
        const char* what;
        const uint64_t* modifiers;
        size_t count;
        enum vemo_pw_memory expect;
        uint64_t modifier;
    } cases[] = {
        {"a consumer without modifiers (GStreamer's pipewiresrc) takes memfds", NULL, 0, VEMO_PW_MEMFD, 99},
        {"one modifier in common is still fixated by the producer", (const uint64_t[]){LINEAR}, 1,
         VEMO_PW_DMABUF_FIXATE, LINEAR},
        {"several are left to the producer, which takes its first", (const uint64_t[]){LINEAR, TILED}, 2,
         VEMO_PW_DMABUF_FIXATE, TILED},
        {"a consumer taking only a modifier the exporter cannot make gets memfds", (const uint64_t[]){TILED + 1}, 1,
         VEMO_PW_MEMFD, 99},
    };
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
        uint8_t storage[8192];
        /* A fresh builder is made per case, because publish, receive, both negotiations and the
           fixation all write into it. */
        struct spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const struct spa_pod* offered[2];
        const struct spa_pod* wanted[2];
        const size_t np = vemo_pw_publish_formats(&b, 40, 30, GL_RGBA8, exported, 2, offered);
        /* A consumer's list of modifiers goes into its params. NULL with a count of zero asks for
           memfds only. */
        const size_t nc = vemo_pw_receive_formats(&b, cases[c].modifiers, cases[c].count, wanted);
        const struct spa_pod* format = negotiate(&b, offered, np, wanted, nc);
        uint64_t modifier = 99;
        /* When nothing intersects, the result is -1, which matches no expected value and so fails
           the case. */
        const int got = format ? (int)vemo_pw_negotiated_memory(format, exported, 2, &modifier) : -1;
        if (got != (int)cases[c].expect || modifier != cases[c].modifier) {
            fprintf(stderr, "%s: got %d, modifier %#llx\n", cases[c].what, got, (unsigned long long)modifier);
            ++failures;
            continue;
        }
        if (got == (int)VEMO_PW_DMABUF_FIXATE) {
            /* The producer fixates: the fixated EnumFormat leads, the link
             * renegotiates, and both sides now read the one modifier. */
            const struct spa_pod* fixed = vemo_pw_fixated_format(&b, 40, 30, SPA_VIDEO_FORMAT_RGBA, modifier);
            /* The fixated format goes first, so negotiate returns it before the open DMA-BUF
               param. */
            const struct spa_pod* again[3] = {fixed, offered[0], offered[1]};
            format = negotiate(&b, again, 3, wanted, nc);
            CHECK(format != NULL);
            if (format == NULL) continue;
            /* After fixation, both the producer's list and the consumer's list give plain DMA-BUF
               with the same modifier. */
            CHECK(vemo_pw_negotiated_memory(format, exported, 2, &modifier) == VEMO_PW_DMABUF &&
                  modifier == cases[c].modifier);
            CHECK(vemo_pw_negotiated_memory(format, cases[c].modifiers, cases[c].count, &modifier) == VEMO_PW_DMABUF);
        }
        /* A memfd format has no modifier to parse, so the remaining checks apply only to DMA-BUF
           links. */
        if (got == (int)VEMO_PW_MEMFD) continue;
        struct spa_video_info_raw info;
        CHECK(spa_format_video_raw_parse(format, &info) >= 0);
        /* Parsing reports the modifier, and sets the modifier flag because the property was
           present. */
        CHECK(info.format == SPA_VIDEO_FORMAT_RGBA && info.size.width == 40 && info.modifier == cases[c].modifier &&
              (info.flags & SPA_VIDEO_FLAG_MODIFIER));
        /* What the receiving side here can map: linear only. */
        uint64_t readable[1];
        /* vemo_pw_import_modifiers fills at most the one slot given and returns how many it
           filled. */
        const size_t nr = vemo_pw_import_modifiers(readable, 1);
        /* The tiled case, in which the producer took its first choice, maps to DMA-BUF with no
           usable modifier on this side. */
        CHECK(vemo_pw_negotiated_memory(format, readable, nr, &modifier) ==
              (cases[c].modifier == LINEAR ? VEMO_PW_DMABUF : VEMO_PW_DMABUF_NONE));
    }
}

static void test_a_modifier_nobody_here_makes(void) {
    uint8_t storage[1024];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const struct spa_pod* fixed = vemo_pw_fixated_format(&b, 8, 8, SPA_VIDEO_FORMAT_RGBA, TILED);
    const uint64_t ours[] = {LINEAR};
    uint64_t modifier = 99;
    /* A fixated tiling that is not in the local list gives DMA-BUF with no modifier and leaves the
       sentinel unchanged. */
    CHECK(vemo_pw_negotiated_memory(fixed, ours, 1, &modifier) == VEMO_PW_DMABUF_NONE && modifier == 99);
    /* The same result holds with no local modifiers at all. */
    CHECK(vemo_pw_negotiated_memory(fixed, NULL, 0, &modifier) == VEMO_PW_DMABUF_NONE);
}

static void test_a_builder_too_small_builds_nothing(void) {
    uint8_t storage[64];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const struct spa_pod* params[2];
    const uint64_t ours[] = {LINEAR};
    /* 64 bytes cannot hold even one param, so both builders report zero params instead of a
       partial list. */
    CHECK(vemo_pw_publish_formats(&b, 8, 8, GL_RGBA8, ours, 1, params) == 0);
    CHECK(vemo_pw_receive_formats(&b, ours, 1, params) == 0);
}

int main(void) {
    test_memfd_alone_without_modifiers();
    test_dmabuf_first_with_open_modifiers();
    test_negotiation_against_consumers();
    test_a_modifier_nobody_here_makes();
    test_a_builder_too_small_builds_nothing();
    /* Every check has already run, because CHECK counts failures instead of stopping. */
    if (failures) fprintf(stderr, "%d checks failed\n", failures);
    return failures ? 1 : 0;
}
