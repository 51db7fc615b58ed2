/* The module's entry points: registers the receiver source and the sender
 * filter, and publishes OBS's program picture. */
#include "vemo-plugin.h"

#include <spout_c.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("vemo", "en-US")

MODULE_EXPORT const char *obs_module_description(void) { return "Shares frames with other programs through vemo"; }

unsigned int vemo_gl_texture_name(gs_texture_t *texture) {
    if (!texture || gs_get_device_type() != GS_DEVICE_OPENGL || gs_texture_is_rect(texture)) return 0;
    /* On OpenGL the object behind a texture is its GLuint name. */
    const unsigned int *name = gs_texture_get_obj(texture);
    return name ? *name : 0;
}

/* The registry lists its senders in one call; this takes a copy large
 * enough for all of them (the count may grow between two calls). */
static spout_sender_info *list_senders(size_t *count) {
    size_t capacity = 16;
    for (int attempt = 0; attempt < 4; ++attempt) {
        spout_sender_info *senders = bzalloc(capacity * sizeof(spout_sender_info));
        const size_t live = spout_list_senders(senders, capacity);
        if (live <= capacity) {
            *count = live;
            return senders;
        }
        bfree(senders);
        capacity = live + 8;
    }
    *count = 0;
    return NULL;
}

/* The registry's entry of a live sender, copied out. */
static bool find_sender(const char *name, spout_sender_info *found) {
    if (!name || !*name) return false;
    size_t count = 0;
    spout_sender_info *senders = list_senders(&count);
    bool live = false;
    for (size_t i = 0; i < count && !live; ++i) {
        senders[i].name[SPOUT_MAX_NAME_BYTES] = '\0';
        live = strcmp(senders[i].name, name) == 0;
        if (live) *found = senders[i];
    }
    bfree(senders);
    return live;
}

bool vemo_sender_is_live(const char *name) {
    spout_sender_info found;
    return find_sender(name, &found);
}

unsigned int vemo_sender_format(const char *name) {
    spout_sender_info found;
    return find_sender(name, &found) ? found.gl_internal_format : 0;
}

bool vemo_newest_foreign_sender(char name[SPOUT_MAX_NAME_BYTES + 1]) {
    size_t count = 0;
    spout_sender_info *senders = list_senders(&count);
    const int32_t own = (int32_t)getpid();
    bool found = false;
    /* The list is in registration order: the newest comes last. */
    for (size_t i = count; i > 0 && !found; --i) {
        if (senders[i - 1].pid == own) continue;
        senders[i - 1].name[SPOUT_MAX_NAME_BYTES] = '\0';
        memcpy(name, senders[i - 1].name, SPOUT_MAX_NAME_BYTES + 1);
        found = true;
    }
    bfree(senders);
    return found;
}

void vemo_add_live_senders(obs_property_t *list) {
    size_t count = 0;
    spout_sender_info *senders = list_senders(&count);
    for (size_t i = 0; i < count; ++i) {
        senders[i].name[SPOUT_MAX_NAME_BYTES] = '\0';
        obs_property_list_add_string(list, senders[i].name, senders[i].name);
    }
    bfree(senders);
}

const char *vemo_failure_text(const spout_handle *handle) {
    const spout_status status = spout_last_status(handle);
    if (status == SPOUT_STATUS_OK) return "no reason given";
    const char *detail = spout_last_status_detail(handle);
    return detail && *detail ? detail : spout_status_text(status);
}

bool obs_module_load(void) {
    obs_register_source(&vemo_source_info);
    obs_register_source(&vemo_filter_info);
    vemo_program_start();
    vemo_log(LOG_INFO, "loaded (version %s)", VEMO_PLUGIN_VERSION);
    return true;
}

void obs_module_unload(void) { vemo_program_stop(); }
