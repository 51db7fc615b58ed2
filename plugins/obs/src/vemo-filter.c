/* "vemo Sender": publishes the picture of the source it is applied to,
 * under the name in its settings (empty: the source's own name).
 *
 * The source is rendered into a texture of its own size, which is published
 * and then drawn on for the rest of the filter chain, so the source is
 * rendered once. Publishing happens once per OBS frame however many views
 * draw the source. */
#include "vemo-common.h"
#include "vemo-parts.h"

#include <pthread.h>
#include <spout_c.h>
#include <util/dstr.h>

struct vemo_filter {
    obs_source_t *self;

    pthread_mutex_t name_lock; /* update() runs in the UI thread */
    struct dstr wanted_name;

    /* Graphics thread only. */
    struct dstr published_name;
    spout_handle *sender;
    gs_texrender_t *texrender;
    bool frame_due; /* set by each tick, cleared by the publish */
    bool failing;
};

static const char *filter_name(void *type_data) {
    (void)type_data;
    return obs_module_text("VemoSender");
}

static void filter_defaults(obs_data_t *settings) { obs_data_set_default_string(settings, "sender_name", ""); }

static void filter_update(void *data, obs_data_t *settings) {
    struct vemo_filter *filter = data;
    pthread_mutex_lock(&filter->name_lock);
    dstr_copy(&filter->wanted_name, obs_data_get_string(settings, "sender_name"));
    pthread_mutex_unlock(&filter->name_lock);
}

static void *filter_create(obs_data_t *settings, obs_source_t *self) {
    struct vemo_filter *filter = bzalloc(sizeof(*filter));
    filter->self = self;
    filter->sender = spout_create();
    if (!filter->sender || pthread_mutex_init(&filter->name_lock, NULL) != 0) {
        vemo_log(LOG_ERROR, "filter '%s': out of resources", obs_source_get_name(self));
        spout_destroy(filter->sender);
        bfree(filter);
        return NULL;
    }
    filter_update(filter, settings);
    return filter;
}

static void filter_destroy(void *data) {
    struct vemo_filter *filter = data;
    obs_enter_graphics();
    if (filter->texrender) gs_texrender_destroy(filter->texrender);
    /* In OBS's context, where the sender made its OpenGL objects: the
     * library frees them only there. */
    spout_destroy(filter->sender);
    obs_leave_graphics();
    pthread_mutex_destroy(&filter->name_lock);
    dstr_free(&filter->wanted_name);
    dstr_free(&filter->published_name);
    bfree(filter);
}

static void filter_tick(void *data, float seconds) {
    (void)seconds;
    struct vemo_filter *filter = data;
    filter->frame_due = true;
}

/* The name to publish under: the setting, or the source's name. A new name
 * withdraws the sender of the old one. */
static const char *current_name(struct vemo_filter *filter, obs_source_t *parent) {
    struct dstr wanted = {0};
    pthread_mutex_lock(&filter->name_lock);
    dstr_copy_dstr(&wanted, &filter->wanted_name);
    pthread_mutex_unlock(&filter->name_lock);
    if (dstr_is_empty(&wanted)) dstr_copy(&wanted, obs_source_get_name(parent));
    if (dstr_is_empty(&filter->published_name) || dstr_cmp(&filter->published_name, wanted.array) != 0) {
        spout_release_sender(filter->sender);
        dstr_copy_dstr(&filter->published_name, &wanted);
        spout_set_sender_name(filter->sender, wanted.array);
        filter->failing = false;
        vemo_log(LOG_INFO, "filter on '%s' publishes as '%s'", obs_source_get_name(parent), wanted.array);
    }
    dstr_free(&wanted);
    return filter->published_name.array;
}

static bool render_target(struct vemo_filter *filter, obs_source_t *target, obs_source_t *parent, uint32_t width,
                          uint32_t height) {
    if (!filter->texrender) filter->texrender = gs_texrender_create(GS_RGBA, GS_ZS_NONE);
    if (!filter->texrender) return false;
    gs_texrender_reset(filter->texrender);
    if (!gs_texrender_begin(filter->texrender, width, height)) return false;
    struct vec4 transparent;
    vec4_zero(&transparent);
    gs_clear(GS_CLEAR_COLOR, &transparent, 0.0f, 0);
    gs_ortho(0.0f, (float)width, 0.0f, (float)height, -100.0f, 100.0f);
    /* The source's pixels as they are, alpha included, as OBS's own
     * filters take them. */
    gs_blend_state_push();
    gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
    const uint32_t flags = obs_source_get_output_flags(target);
    if (target == parent && !(flags & OBS_SOURCE_CUSTOM_DRAW) && !(flags & OBS_SOURCE_ASYNC))
        obs_source_default_render(target);
    else
        obs_source_video_render(target);
    gs_blend_state_pop();
    gs_texrender_end(filter->texrender);
    return true;
}

static void publish(struct vemo_filter *filter, obs_source_t *parent, gs_texture_t *texture, uint32_t width,
                    uint32_t height) {
    const char *name = current_name(filter, parent);
    const unsigned int gl_name = vemo_gl_texture_name(texture);
    /* OBS keeps the top row first; the library keeps OpenGL's order. */
    const bool sent =
        gl_name && spout_send_texture(filter->sender, gl_name, VEMO_GL_TEXTURE_2D, width, height, true, 0);
    if (!sent && !filter->failing)
        vemo_log(LOG_WARNING, "filter could not publish '%s' at %ux%u: %s", name, width, height,
                 gl_name ? vemo_failure_text(filter->sender) : "OBS does not render with OpenGL");
    filter->failing = !sent;
}

static void filter_render(void *data, gs_effect_t *unused) {
    (void)unused;
    struct vemo_filter *filter = data;
    obs_source_t *target = obs_filter_get_target(filter->self);
    obs_source_t *parent = obs_filter_get_parent(filter->self);
    const uint32_t width = target ? obs_source_get_base_width(target) : 0;
    const uint32_t height = target ? obs_source_get_base_height(target) : 0;
    if (!target || !parent || !width || !height || !render_target(filter, target, parent, width, height)) {
        obs_source_skip_video_filter(filter->self);
        return;
    }
    gs_texture_t *texture = gs_texrender_get_texture(filter->texrender);
    if (filter->frame_due) {
        filter->frame_due = false;
        publish(filter, parent, texture, width, height);
    }
    gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
    gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), texture);
    while (gs_effect_loop(effect, "Draw")) gs_draw_sprite(texture, 0, width, height);
}

static obs_properties_t *filter_properties(void *data) {
    (void)data;
    obs_properties_t *props = obs_properties_create();
    obs_properties_add_text(props, "sender_name", obs_module_text("PublishAs"), OBS_TEXT_DEFAULT);
    return props;
}

struct obs_source_info vemo_filter_info = {
    .id = "vemo_filter",
    .type = OBS_SOURCE_TYPE_FILTER,
    .output_flags = OBS_SOURCE_VIDEO,
    .get_name = filter_name,
    .create = filter_create,
    .destroy = filter_destroy,
    .update = filter_update,
    .get_defaults = filter_defaults,
    .get_properties = filter_properties,
    .video_tick = filter_tick,
    .video_render = filter_render,
};
