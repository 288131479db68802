/*
 * Registers a sink with the process-wide log sink for the object's lifetime and keeps a copy of
 * each message that reaches it. Tests read the copies back, even while other threads are still
 * logging.
 */
#pragma once
// Records the lines every logger of the program writes while it is alive.
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/logger.h"

namespace quorvy::testing {

struct LogLine {
    spdlog::level::level_enum level;
    std::string target;
    std::string text;
};

class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<Sink>()) { process_log_sink()->add_sink(sink_); }
    ~LogCapture() { process_log_sink()->remove_sink(sink_); }
    // A copy would share sink_, and the first destructor to run would stop the recording for both.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
    }
    bool contains(spdlog::level::level_enum level, const std::string& text) const {
        auto all = lines();
        return std::any_of(all.begin(), all.end(), [&](const LogLine& line) {
            return line.level == level && line.text == text;
        });
    }

  private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        // base_sink's own mutex is out of reach for lines(), so the vector gets one that both
        // sides can lock.
        std::mutex lines_mutex;
        std::vector<LogLine> lines;

      protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(lines_mutex);
            // The message only views buffers that are valid during this call, hence the copies.
            lines.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                             std::string(msg.payload.begin(), msg.payload.end())});
        }
        void flush_() override {}
    };

    std::shared_ptr<Sink> sink_;
};

}  // namespace quorvy::testing
