// The worker thread's loop: wait for a command, run the posted task under a recovery point,
// post the status, until told to leave.
#pragma once

#include <cstdint>

namespace clustfit::workers {

// Thread entry handed to createThread; the argument is the worker's core::WorkerSlot.
// Gives the status of the last task run (0 if none).
int64_t workerMain(void* slot);

}  // namespace clustfit::workers
