/* The plugin's three parts, as the module's entry registers them. */
#pragma once

#include <obs-module.h>

/* The receiver source (vemo-source.c) and the sender filter (vemo-filter.c). */
extern struct obs_source_info vemo_source_info;
extern struct obs_source_info vemo_filter_info;

/* OBS's program picture as a sender, from the main render loop (vemo-program.c). */
void vemo_program_start(void);
void vemo_program_stop(void);
