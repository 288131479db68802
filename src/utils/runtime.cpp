#include "utils/runtime.h"

#include <algorithm>
#include <thread>

namespace quorvy {

WorkerPool& worker_pool() {
    static auto* const pool =
        new WorkerPool(std::max<std::size_t>(std::thread::hardware_concurrency(), 4));
    return *pool;
}

WorkerPool& blocking_pool() {
    static auto* const pool = new WorkerPool(0, 64);
    return *pool;
}

}  // namespace quorvy
