// Numbered points inside the changes a process makes to shared memory, where
// tests stop or kill a process to prove that no other process depends on it
// getting any further. Compiled into test builds only (SPOUT_TEST_HOOKS).
#pragma once

namespace spout::shm {

enum class Step : int {
    claim_locked = 1,     // holds a free entry's lock, state still free
    claim_marked = 2,     // state claimed, fields not yet written
    claim_written = 3,    // fields written, not yet used
    claim_published = 4,  // used: a sender, generation bumped
    withdraw_freed = 5,   // state free, lock still held
    update_begun = 6,     // entry's sequence odd mid-republish
    registry_built = 7,   // a complete registry under its private name, not yet linked
    segment_made = 8,     // segment memfd sized, not yet sealed or entered
};

#ifdef SPOUT_TEST_HOOKS
using StepHook = void (*)(Step);
// Set by a test; called at every step.
extern StepHook step_hook;
inline void test_step(Step step) {
    if (step_hook) step_hook(step);
}
#else
inline void test_step(Step) {}
#endif

}  // namespace spout::shm
