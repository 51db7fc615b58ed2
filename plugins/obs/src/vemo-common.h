/* What every part of the vemo OBS plugin uses: the log prefix, the OpenGL
 * names behind OBS's textures, and the library's failure text. */
#pragma once

#include <obs-module.h>
#include <spout_c.h>
#include <stdbool.h>

#define vemo_log(level, format, ...) blog(level, "[vemo] " format, ##__VA_ARGS__)

/* The only target the library shares; libobs's OpenGL textures are of it
 * unless gs_texture_is_rect says otherwise. */
#define VEMO_GL_TEXTURE_2D SPOUT_GL_TEXTURE_2D

/* The OpenGL name of an OBS texture, or 0 when OBS does not render with
 * OpenGL or the texture is not a plain 2D one. Graphics thread only. */
unsigned int vemo_gl_texture_name(gs_texture_t *texture);

/* Why the latest call on a handle failed, for the log: the library's
 * detail, or its status's text. */
const char *vemo_failure_text(const spout_handle *handle);
