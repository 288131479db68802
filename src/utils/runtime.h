#pragma once
// The process-wide pools. Command bodies and short background jobs run on worker_pool(); file
// work and every other blocking wait run on blocking_pool() (rules in worker_pool.h).
//
// Both pools are created on first use and never destroyed: a job may still be running when the
// process exits, so the program stops its own loops before it ends.
#include "utils/worker_pool.h"

namespace quorvy {

// One thread per hardware thread, at least four (jobs here also wait on the network).
WorkerPool& worker_pool();

// Grows on demand up to 64 threads.
WorkerPool& blocking_pool();

}  // namespace quorvy
