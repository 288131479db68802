#pragma once
// Fault injection per endpoint and the log of the requests the service received.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.h"

namespace httplib {
struct Request;
}

namespace quorvy::dev_service {

// One rule: requests that match it get a status, a delay, or a dropped connection. A delay
// combined with a status or a drop happens first; a delay alone lets the request go on.
struct FaultRule {
    std::string method;  // "GET", "POST", ...; empty matches every method
    std::string path;    // glob over the request path without query; "*" matches anything
    int status = 0;      // answer with this status (0: no status fault)
    std::string body;    // body of that answer; empty: a JSON error envelope
    std::chrono::milliseconds delay{0};
    bool drop = false;  // close the connection without an answer
    int count = 1;      // requests it still applies to; negative: every request
};

// Reads a rule from the admin form {method, path, status, body, delayMs, drop, count}.
Result<FaultRule, std::string> fault_rule_from_json(const nlohmann::json& body);
nlohmann::json fault_rule_to_json(int id, const FaultRule& rule);

struct RecordedRequest {
    std::uint64_t seq = 0;
    std::string method;
    std::string path;    // decoded path, no query
    std::string target;  // the request target as sent, with its query
    std::multimap<std::string, std::string> query;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    // The first value of a header, by case-insensitive name.
    std::optional<std::string> header(std::string_view name) const;
    nlohmann::json to_json() const;
};

class FaultInjector {
  public:
    int add(FaultRule rule);
    void clear();
    // Rules with their ids, for the admin listing.
    nlohmann::json rules_json() const;

    // Takes one use of the first rule that matches; nothing when none does.
    std::optional<FaultRule> take(const std::string& method, const std::string& path);

    void record(const httplib::Request& req);
    std::vector<RecordedRequest> requests() const;
    void clear_requests();

    // Sleeps for an injected delay; returns at once while the service is stopping.
    void sleep(std::chrono::milliseconds delay);
    void set_stopping(bool stopping);

  private:
    mutable std::mutex mutex_;
    std::condition_variable stopping_;
    bool stopped_ = false;
    int next_id_ = 1;
    std::vector<std::pair<int, FaultRule>> rules_;
    std::uint64_t next_seq_ = 1;
    std::vector<RecordedRequest> requests_;
};

// Closes the connection that carries `req` without an answer: shuts down the accepted socket
// whose addresses match the request's.
void drop_connection(const httplib::Request& req);

}  // namespace quorvy::dev_service
