/* The module's entry: registers the receiver source and the sender filter,
 * and starts publishing OBS's program picture. Nothing else lives here. */
#include <obs-module.h>

#include "vemo-common.h"
#include "vemo-parts.h"

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("vemo", "en-US")

MODULE_EXPORT const char *obs_module_description(void) { return "Shares frames with other programs through vemo"; }

bool obs_module_load(void) {
    obs_register_source(&vemo_source_info);
    obs_register_source(&vemo_filter_info);
    vemo_program_start();
    vemo_log(LOG_INFO, "loaded (version %s)", VEMO_PLUGIN_VERSION);
    return true;
}

void obs_module_unload(void) { vemo_program_stop(); }
