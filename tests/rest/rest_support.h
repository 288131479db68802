/*
 * Runs a local HTTP server that records what it receives and answers from a table of handlers
 * keyed by method and path. A test sets its answers with on(), points a client at base_url(),
 * makes its calls and then reads the requests back with received(). Requests are served on the
 * server's threads while the test thread changes or reads the same tables, so one mutex guards
 * both. Answers can be delayed or cut off part way to provoke timeouts.
 */
#pragma once
// Helpers of the REST client tests: a scripted service on 127.0.0.1 whose answers each test
// writes per route, and clients over an in-memory credential store.
#include <httplib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/local_server.h"
#include "platform/secret_store.h"
#include "services/api_client.h"
#include "services/token_store.h"
#include "test_support/world.h"
#include "utils/text.h"

namespace quorvy::rest_test {

// The refresh tests expect this value in the x-desktop-secret header.
inline constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";

struct Received {
    std::string method;
    std::string target;                          // path with query, as sent
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::chrono::steady_clock::time_point arrived;

    // The lookup is exact, so ask in lower case: "Authorization" would find nothing.
    std::optional<std::string> header(const std::string& name) const {
        auto it = headers.find(name);
        if (it == headers.end()) return std::nullopt;
        return it->second;
    }
};

struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
    // Sends the status and the first bytes of `body`, then stalls until the service stops.
    bool stall_body = false;
};

using Handler = std::function<Answer(const Received&)>;

// Answers the given list in order; the last one repeats.
inline Handler in_order(std::vector<Answer> answers) {
    // Copies of a std::function copy its captures, and the service copies the handler per request.
    // The shared pointer lets all copies draw from one queue.
    auto queue = std::make_shared<std::deque<Answer>>(answers.begin(), answers.end());
    auto mutex = std::make_shared<std::mutex>();
    return [queue, mutex](const Received&) {
        std::lock_guard lock(*mutex);
        // The list must not be empty. Given 401 and 200, the answers are 401, 200, 200 and so on.
        Answer next = queue->front();
        if (queue->size() > 1) queue->pop_front();
        return next;
    };
}

class ScriptedService {
  public:
    ScriptedService() {
        auto serve = [this](const httplib::Request& req, httplib::Response& res) {
            Received received;
            received.method = req.method;
            received.target = req.target;
            for (const auto& [name, value] : req.headers) {
                // emplace keeps the first value when a header name occurs twice.
                received.headers.emplace(ascii_lower(name), value);
            }
            received.body = req.body;
            received.arrived = std::chrono::steady_clock::now();
            Handler handler;
            {
                std::lock_guard lock(mutex_);
                // Recorded before the answer is chosen, so requests to routes without a handler,
                // which get 404, are listed too.
                received_.push_back(received);
                auto it = handlers_.find(req.method + " " + req.path);
                // The handler is copied here and called after the lock is released, since it may
                // block until other requests arrive.
                if (it != handlers_.end()) handler = it->second;
            }
            Answer answer = handler ? handler(received) : Answer{404, "{}"};
            if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
            res.status = answer.status;
            if (!answer.stall_body) {
                res.set_content(answer.body, answer.content_type);
                return;
            }
            const std::string start = answer.body.substr(0, 4);
            // Announces 100 bytes more than the body has, so the client keeps waiting: a 10-byte
            // body promises 110 and sends 4. Returning false then breaks off the response.
            res.set_content_provider(
                answer.body.size() + 100, answer.content_type,
                [this, start](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset == 0) sink.write(start.data(), start.size());
                    server_.wait_for_release(std::chrono::seconds(10));
                    return false;
                });
        };
        auto& s = server_.server();
        s.Get(".*", serve);
        s.Post(".*", serve);
        s.Patch(".*", serve);
        s.Delete(".*", serve);
        s.Put(".*", serve);
        server_.start();
    }

    // `path` without query, e.g. "/v2/desktop/locks".
    void on(const std::string& method, const std::string& path, Handler handler) {
        std::lock_guard lock(mutex_);
        handlers_[method + " " + path] = std::move(handler);
    }
    void on(const std::string& method, const std::string& path, Answer answer) {
        on(method, path, in_order({std::move(answer)}));
    }

    std::vector<Received> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<Received> received(const std::string& method, const std::string& path) const {
        std::vector<Received> matching;
        // Works on a snapshot. Taking the mutex here as well would deadlock, as received() locks
        // it itself.
        for (auto& r : received()) {
            if (r.method == method && r.target.substr(0, r.target.find('?')) == path) {
                matching.push_back(r);
            }
        }
        return matching;
    }

    std::string base_url() const { return server_.url("/v2"); }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Handler> handlers_;
    std::vector<Received> received_;
    // Last, so that it stops before the handlers' state goes.
    test::LocalServer server_;
};

using test::client_options;

// For the token "new" the body holds "success" as status and "new" as data.accessToken.
inline std::string refreshed_body(const std::string& token) {
    return nlohmann::json{{"status", "success"}, {"data", {{"accessToken", token}}}}.dump();
}

}  // namespace quorvy::rest_test
