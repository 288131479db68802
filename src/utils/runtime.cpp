#include "utils/runtime.h"

#include <algorithm>

#include "utils/stop_sleep.h"

namespace quorvy {

Runtime::Runtime(RuntimeOptions options)
    : clock_(options.clock ? std::move(options.clock) : std::make_shared<const SystemClock>()),
      quick_(std::make_unique<WorkerPool>(std::max<std::size_t>(options.quick_threads, 1))),
      blocking_(
          std::make_unique<WorkerPool>(0, std::max<std::size_t>(options.blocking_threads, 1))) {}

Runtime::~Runtime() {
    stop_.request_stop();
    blocking_.reset();
    quick_.reset();
}

bool Runtime::shutdown(std::chrono::milliseconds bound) {
    const auto deadline = deadline_after(bound);
    // Close both pools before the stop request: a job that ends on the request must not free its
    // thread for a queued job, which would then start during the shutdown. A job that hands work
    // to a closed pool is refused.
    blocking_->close();
    quick_->close();
    stop_.request_stop();
    const bool blocking_ended = blocking_->shutdown(deadline);
    const bool quick_ended = quick_->shutdown(deadline);
    return blocking_ended && quick_ended;
}

}  // namespace quorvy
