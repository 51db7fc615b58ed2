/* The senders the registry lists, as the source's properties and its
 * choice of sender need them. */
#pragma once

#include <obs-module.h>
#include <spout_c.h>
#include <stdbool.h>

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
