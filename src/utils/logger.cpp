/*
 * Keeps one logger per target for the life of the process, all sharing one sink, so an output
 * attached to that sink later also reaches loggers made earlier.
 */
#include "utils/logger.h"

#include <map>
#include <mutex>

namespace quorvy {
namespace {
std::mutex g_loggers_mutex;
}

std::shared_ptr<spdlog::sinks::dist_sink_mt> process_log_sink() {
    static const auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sink;
}

std::shared_ptr<spdlog::logger> get_logger(std::string_view target) {
    static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    // Held from lookup to insertion, so two threads asking for a new target get the same logger.
    std::lock_guard lock(g_loggers_mutex);
    if (auto it = loggers.find(target); it != loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), process_log_sink());
    logger->set_level(spdlog::level::trace);  // the outputs filter by target
    logger->flush_on(spdlog::level::trace);
    loggers.emplace(std::string(target), logger);
    return logger;
}

}  // namespace quorvy
