/*
 * Carries one command's answer back to the page exactly once. Copies of a Responder point at one
 * Shared, whose atomic flag lets a single resolve or reject through to the deliver callback, from
 * whichever thread comes first. If none does, the destructor of Shared delivers the fallback text.
 */
#include "app/desktop.h"

#include <fmt/format.h>

#include <atomic>

#include "utils/logger.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::lib::desktop">;

}  // namespace

struct Responder::Shared {
    std::string command;
    Deliver deliver;
    std::atomic<bool> answered{false};

    // Only the first answer passes.
    bool claim() { return !answered.exchange(true); }

    ~Shared() {
        // An empty deliver is skipped, because calling it would throw out of a destructor and end
        // the process.
        if (!answered.load() && deliver) {
            log()->warn("Command {} ended without an answer", command);
            deliver(false, fmt::format(fmt::runtime(kUnansweredCommand), command));
        }
    }
};

Responder::Responder(std::string command, Deliver deliver) : shared_(std::make_shared<Shared>()) {
    shared_->command = std::move(command);
    shared_->deliver = std::move(deliver);
}

void Responder::resolve(const nlohmann::ordered_json& value) const {
    if (!shared_->claim()) return;
    // With the default handler, invalid UTF-8 would throw here, after the claim had already used
    // up the only answer.
    shared_->deliver(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Responder::resolve(const nlohmann::json& value) const {
    if (!shared_->claim()) return;
    shared_->deliver(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Responder::reject(std::string error) const {
    if (!shared_->claim()) return;
    shared_->deliver(false, std::move(error));
}

bool Responder::answered() const {
    return shared_->answered.load();
}

}  // namespace quorvy
