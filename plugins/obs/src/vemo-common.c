/*
 * Turns an OBS texture into the OpenGL name the library can send, and a handle's latest failure
 * into text for the log.
 */
#include "vemo-common.h"

unsigned int vemo_gl_texture_name(gs_texture_t *texture) {
    /* Rectangle textures and non-OpenGL devices give 0, which callers treat as nothing to send. */
    if (!texture || gs_get_device_type() != GS_DEVICE_OPENGL || gs_texture_is_rect(texture)) return 0;
    /* On OpenGL the object behind a texture is its GLuint name. */
    const unsigned int *name = gs_texture_get_obj(texture);
    return name ? *name : 0;
}

const char *vemo_failure_text(const spout_handle *handle) {
    const spout_status status = spout_last_status(handle);
    if (status == SPOUT_STATUS_OK) return "no reason given";
    const char *detail = spout_last_status_detail(handle);
    /* An empty detail string falls back to the status's own text. */
    return detail && *detail ? detail : spout_status_text(status);
}
