/*
 * Defines the hook pointer that test builds call at every Step.
 */
#include "shm/test_hooks.h"

namespace spout::shm {
#ifdef SPOUT_TEST_HOOKS
// Null until a test sets it, so test_step does nothing by default.
StepHook step_hook = nullptr;
#endif
}  // namespace spout::shm
