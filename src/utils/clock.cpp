#include "utils/clock.h"

#include <mutex>

namespace quorvy {
namespace {
std::mutex g_clock_mutex;
std::shared_ptr<const Clock> g_clock;
const SystemClock g_system_clock;
}  // namespace

const Clock& process_clock() {
    std::lock_guard lock(g_clock_mutex);
    return g_clock ? *g_clock : g_system_clock;
}

void set_process_clock(std::shared_ptr<const Clock> clock) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
}

}  // namespace quorvy
