/* Publishes OBS's program picture, the texture OBS renders its main view
 * into, as a sender, once per frame from the graphics thread.
 *
 * OBS calls its main render callbacks before it draws the main view, into a
 * freshly cleared texture, so the picture is taken at the next tick instead,
 * when the texture still holds the frame just finished.
 *
 * The sender is named "OBS Program" unless the plugin's configuration file,
 * <OBS config>/plugin_config/vemo/program.json, says otherwise:
 *   {"sender_name": "Studio", "enabled": true}
 */
#include "vemo-common.h"
#include "vemo-parts.h"

#include <spout_c.h>
#include <util/dstr.h>

#define VEMO_PROGRAM_DEFAULT_NAME "OBS Program"

static struct {
    spout_handle *sender;
    struct dstr name;
    /* What the log said last: each change between publishing and failing
     * is said once. */
    enum { NOT_YET, PUBLISHING, FAILING } said;
} program;

static bool send_main_texture(uint32_t *width, uint32_t *height) {
    gs_texture_t *texture = obs_get_main_texture();
    const unsigned int name = vemo_gl_texture_name(texture);
    if (!name) return false;
    *width = gs_texture_get_width(texture);
    *height = gs_texture_get_height(texture);
    /* OBS keeps the top row first; the library keeps OpenGL's order. */
    return spout_send_texture(program.sender, name, VEMO_GL_TEXTURE_2D, *width, *height, true, 0);
}

static void publish_program(void *param, float seconds) {
    (void)param;
    (void)seconds;
    uint32_t width = 0, height = 0;
    obs_enter_graphics();
    const bool sent = send_main_texture(&width, &height);
    obs_leave_graphics();
    if (program.said == (sent ? PUBLISHING : FAILING)) return;
    program.said = sent ? PUBLISHING : FAILING;
    if (sent)
        vemo_log(LOG_INFO, "program sender '%s' publishing %ux%u", program.name.array, width, height);
    else
        vemo_log(LOG_WARNING, "program sender '%s' could not publish a %ux%u frame: %s", program.name.array, width,
                 height, vemo_failure_text(program.sender));
}

static void read_configuration(bool *enabled) {
    dstr_copy(&program.name, VEMO_PROGRAM_DEFAULT_NAME);
    *enabled = true;
    char *path = obs_module_config_path("program.json");
    obs_data_t *config = path ? obs_data_create_from_json_file_safe(path, "bak") : NULL;
    if (config) {
        obs_data_set_default_bool(config, "enabled", true);
        *enabled = obs_data_get_bool(config, "enabled");
        const char *name = obs_data_get_string(config, "sender_name");
        if (name && *name) dstr_copy(&program.name, name);
        obs_data_release(config);
    }
    bfree(path);
}

void vemo_program_start(void) {
    bool enabled = true;
    read_configuration(&enabled);
    if (!enabled) {
        vemo_log(LOG_INFO, "program sender disabled by program.json");
        return;
    }
    program.sender = spout_create();
    if (!program.sender) {
        vemo_log(LOG_ERROR, "program sender: out of memory");
        return;
    }
    program.said = NOT_YET;
    spout_set_sender_name(program.sender, program.name.array);
    obs_add_tick_callback(publish_program, NULL);
}

void vemo_program_stop(void) {
    if (program.sender) {
        obs_remove_tick_callback(publish_program, NULL);
        spout_destroy(program.sender);
        program.sender = NULL;
    }
    dstr_free(&program.name);
}
