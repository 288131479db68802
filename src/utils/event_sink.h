#pragma once
// The one way the core reaches the page: named events with a JSON payload. Declared here, at the
// bottom, so that every layer can emit events without knowing who delivers them.
#include <nlohmann/json.hpp>

#include <string_view>

namespace quorvy {

// Sends named events to the page. Callable from any thread; events from one thread arrive in
// the order they were sent. An event sent while the page has no listener is lost.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, nlohmann::json payload) = 0;
};

}  // namespace quorvy
