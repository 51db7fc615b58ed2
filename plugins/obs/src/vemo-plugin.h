/* What the parts of the vemo OBS plugin share: their registration, the
 * log prefix, and the OpenGL names behind OBS's textures. */
#pragma once

#include <obs-module.h>
#include <spout_c.h>
#include <stdbool.h>

#define vemo_log(level, format, ...) blog(level, "[vemo] " format, ##__VA_ARGS__)

/* GL_TEXTURE_2D, the only target the library shares; libobs's OpenGL
 * textures are of it unless gs_texture_is_rect says otherwise. */
#define VEMO_GL_TEXTURE_2D 0x0DE1u

extern struct obs_source_info vemo_source_info;
extern struct obs_source_info vemo_filter_info;

/* The OpenGL name of an OBS texture, or 0 when OBS does not render with
 * OpenGL or the texture is not a plain 2D one. Graphics thread only. */
unsigned int vemo_gl_texture_name(gs_texture_t *texture);

/* Why the latest call on a handle failed, for the log: the library's
 * detail, or its status's text. */
const char *vemo_failure_text(const spout_handle *handle);

/* Whether a sender of this name is registered now. */
bool vemo_sender_is_live(const char *name);

/* The OpenGL internal format of a live sender's frames, or 0. */
unsigned int vemo_sender_format(const char *name);

/* The name of the most recently registered live sender of another process
 * than OBS: the sender a source without a name shows, so that it never
 * shows OBS's own program or filters back to it. False when there is none. */
bool vemo_newest_foreign_sender(char name[SPOUT_MAX_NAME_BYTES + 1]);

/* Adds the live senders' names to a list property. */
void vemo_add_live_senders(obs_property_t *list);

/* OBS's program picture as a sender, from the main render loop. */
void vemo_program_start(void);
void vemo_program_stop(void);
