/*
 * Holds the run's one object, and remakes it in place between runs.
 */
#include "run_state.h"

#include <memory>

PakvertRun pakvert_run_state;

void pakvert_run_reset() {
    std::destroy_at(&pakvert_run_state);
    std::construct_at(&pakvert_run_state);
}
