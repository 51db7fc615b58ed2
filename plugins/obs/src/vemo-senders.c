#include "vemo-senders.h"

#include <string.h>
#include <unistd.h>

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
