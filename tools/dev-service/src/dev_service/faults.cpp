/*
 * Keeps the fault rules and the log of received requests, and carries out injected delays and
 * dropped connections. A rule comes in as JSON, is checked once and then waits in a list, from
 * which a request takes the first one that fits its method and path. One mutex guards the rules,
 * the log and the stop flag, because requests are handled on several threads. Dropping a
 * connection needs none of that state and works on the process's descriptors.
 */
#include "dev_service/faults.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fnmatch.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "utils/text.h"

namespace quorvy::dev_service {

using nlohmann::json;

// Only "path" is required. An optional member that is null counts as absent and leaves the rule's
// default, and the first problem found ends the parsing with its message.
Result<FaultRule, std::string> fault_rule_from_json(const json& body) {
    if (!body.is_object()) return make_unexpected(std::string("the body must be a JSON object"));
    FaultRule rule;
    auto path = body.find("path");
    if (path == body.end() || !path->is_string() || path->get<std::string>().empty()) {
        return make_unexpected(std::string("\"path\" must be a non-empty text"));
    }
    rule.path = path->get<std::string>();
    if (auto it = body.find("method"); it != body.end() && !it->is_null()) {
        if (!it->is_string()) return make_unexpected(std::string("\"method\" must be a text"));
        // take() compares methods exactly, so "get" has to become "GET" here.
        rule.method = ascii_upper(it->get<std::string>());
    }
    if (auto it = body.find("status"); it != body.end() && !it->is_null()) {
        if (!it->is_number_integer() || it->get<int>() < 100 || it->get<int>() > 599) {
            return make_unexpected(std::string("\"status\" must be an HTTP status"));
        }
        rule.status = it->get<int>();
    }
    if (auto it = body.find("body"); it != body.end() && !it->is_null()) {
        // A text is used as it is, without JSON quotes; any other value is sent as its JSON text,
        // so an object can be given directly.
        rule.body = it->is_string() ? it->get<std::string>() : it->dump();
    }
    if (auto it = body.find("delayMs"); it != body.end() && !it->is_null()) {
        if (!it->is_number_integer() || it->get<long long>() < 0) {
            return make_unexpected(std::string("\"delayMs\" must be a whole number >= 0"));
        }
        rule.delay = std::chrono::milliseconds(it->get<long long>());
    }
    if (auto it = body.find("drop"); it != body.end() && !it->is_null()) {
        if (!it->is_boolean())
            return make_unexpected(std::string("\"drop\" must be true or false"));
        rule.drop = it->get<bool>();
    }
    if (auto it = body.find("count"); it != body.end() && !it->is_null()) {
        // A positive count is used up hit by hit. A negative one never runs out, since take()
        // counts down only above zero; 0 would fit neither meaning.
        if (!it->is_number_integer() || it->get<int>() == 0) {
            return make_unexpected(std::string("\"count\" must be a non-zero whole number"));
        }
        rule.count = it->get<int>();
    }
    if (rule.status == 0 && !rule.drop && rule.delay.count() == 0) {
        return make_unexpected(std::string("give \"status\", \"delayMs\" or \"drop\""));
    }
    // A dropped connection carries no answer, so a status would have no use. A delay may go with
    // either.
    if (rule.status != 0 && rule.drop) {
        return make_unexpected(std::string("\"status\" and \"drop\" exclude each other"));
    }
    return rule;
}

json fault_rule_to_json(int id, const FaultRule& rule) {
    return json{{"id", id},          {"method", rule.method},
                {"path", rule.path}, {"status", rule.status},
                {"body", rule.body}, {"delayMs", rule.delay.count()},
                {"drop", rule.drop}, {"count", rule.count}};
}

// Names were put in lower case when the request was recorded, so only the wanted name needs
// converting. If a header was sent more than once, the first recorded value is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    auto wanted = ascii_lower(name);
    for (const auto& [key, value] : headers) {
        if (key == wanted) return value;
    }
    return std::nullopt;
}

json RecordedRequest::to_json() const {
    json query_json = json::object();
    for (const auto& [key, value] : query) query_json[key] = value;
    json headers_json = json::object();
    for (const auto& [key, value] : headers) {
        // The first value of a repeated header stays, which agrees with header().
        if (!headers_json.contains(key)) headers_json[key] = value;
    }
    return json{{"seq", seq},       {"method", method},    {"path", path},
                {"target", target}, {"query", query_json}, {"headers", headers_json},
                {"body", body}};
}

int FaultInjector::add(FaultRule rule) {
    std::lock_guard lock(mutex_);
    int id = next_id_++;
    // Added at the end, so when several rules fit a request, the oldest is used first.
    rules_.emplace_back(id, std::move(rule));
    return id;
}

void FaultInjector::clear() {
    std::lock_guard lock(mutex_);
    // next_id_ is left alone, so ids of removed rules are not given out again.
    rules_.clear();
}

json FaultInjector::rules_json() const {
    std::lock_guard lock(mutex_);
    json list = json::array();
    for (const auto& [id, rule] : rules_) list.push_back(fault_rule_to_json(id, rule));
    return list;
}

// Finds the first rule that fits and uses up one of its hits under the same lock, so two requests
// at once cannot both take the last hit. An empty method fits every request.
std::optional<FaultRule> FaultInjector::take(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        auto& rule = it->second;
        if (!rule.method.empty() && rule.method != method) continue;
        if (fnmatch(rule.path.c_str(), path.c_str(), 0) != 0) continue;
        // Copied first, because erasing destroys the rule that the reference names. With count 2,
        // the first hit leaves 1 and the second removes the rule; the loop is left right away, so
        // the invalid iterator is not used again.
        FaultRule hit = rule;
        if (rule.count > 0 && --rule.count == 0) rules_.erase(it);
        return hit;
    }
    return std::nullopt;
}

void FaultInjector::record(const httplib::Request& req) {
    RecordedRequest entry;
    entry.method = req.method;
    entry.path = req.path;
    entry.target = req.target;
    // From the target only: a form body also lands in the library's params.
    if (auto mark = req.target.find('?'); mark != std::string::npos) {
        httplib::Params query;
        // Parses the part after the question mark; a target without one leaves the query empty.
        httplib::detail::parse_query_text(req.target.substr(mark + 1), query);
        entry.query.insert(query.begin(), query.end());
    }
    for (const auto& [key, value] : req.headers) {
        // The library adds the connection's addresses as headers; they were never sent.
        if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
            key == "LOCAL_PORT") {
            continue;
        }
        entry.headers.emplace_back(ascii_lower(key), value);
    }
    entry.body = req.body;
    // The entry is prepared without the lock. Number and insertion then share one locked section,
    // so the log's order is the order of its numbers.
    std::lock_guard lock(mutex_);
    entry.seq = next_seq_++;
    requests_.push_back(std::move(entry));
}

std::vector<RecordedRequest> FaultInjector::requests() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, which later requests do not change.
    return requests_;
}

void FaultInjector::clear_requests() {
    std::lock_guard lock(mutex_);
    // Numbering goes on after clearing, so a seq value stays unique for the injector's lifetime.
    requests_.clear();
}

void FaultInjector::sleep(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    // The mutex is released during the wait, so other requests can still be recorded and matched.
    // The wait ends after the delay or as soon as the stop flag is set, and at once if it is set
    // already; the predicate also covers spurious wake-ups.
    stopping_.wait_for(lock, delay, [this] { return stopped_; });
}

void FaultInjector::set_stopping(bool stopping) {
    {
        // The flag changes under the mutex so that a sleeper cannot check it, miss the
        // notification and then wait out its full delay.
        std::lock_guard lock(mutex_);
        stopped_ = stopping;
    }
    stopping_.notify_all();
}

namespace {

// Gives the numeric address and port of one end of a socket: the remote end if peer is set, else
// the local one. Descriptors that are not sockets, sockets without a peer and other address
// families give nothing, which lets the caller try every descriptor.
std::optional<std::pair<std::string, int>> address_of(int fd, bool peer) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* addr = reinterpret_cast<sockaddr*>(&storage);
    if ((peer ? getpeername(fd, addr, &length) : getsockname(fd, addr, &length)) != 0) {
        return std::nullopt;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        // Ports are stored in network byte order and are converted for comparison with the
        // request's plain numbers.
        return std::make_pair(std::string(text), static_cast<int>(ntohs(in->sin_port)));
    }
    if (storage.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        return std::make_pair(std::string(text), static_cast<int>(ntohs(in6->sin6_port)));
    }
    return std::nullopt;
}

}  // namespace

void drop_connection(const httplib::Request& req) {
    // The request does not carry its socket, so find it among the process's descriptors: the one
    // whose own port is the server's and whose peer is the request's remote end. The library
    // still closes the descriptor itself; a shutdown only ends the connection.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor that opendir itself holds.
        if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
        auto local = address_of(static_cast<int>(fd), false);
        if (!local || local->second != req.local_port) continue;
        auto peer = address_of(static_cast<int>(fd), true);
        // The listening socket has the same local port but no peer, so it is passed over. A client
        // in the same process is too: its own descriptor has the two ports the other way round.
        if (!peer || peer->second != req.remote_port || peer->first != req.remote_addr) continue;
        shutdown(static_cast<int>(fd), SHUT_RDWR);
        break;
    }
    closedir(dir);
}

}  // namespace quorvy::dev_service
