#pragma once
// The in-process dev service for tests: started on a free loopback port from the sample data set
// (or a data set of the test's own), its faults, and what it received. Needs only the service's
// library; QUORVY_DEV_SERVICE_FIXTURE names the sample data set (set by the test program's
// CMake declaration).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dev_service/dev_service.h"

namespace quorvy::test {

// The sample data set; a test fails when it cannot be read.
inline nlohmann::json sample_data() {
    auto fixture = dev_service::DevService::load_fixture(QUORVY_DEV_SERVICE_FIXTURE);
    EXPECT_TRUE(fixture) << fixture.error();
    return fixture ? *fixture : nlohmann::json::object();
}

// Creates and starts a service over `data` into `service`.
inline ::testing::AssertionResult start_dev_service(
    std::unique_ptr<dev_service::DevService>& service, const nlohmann::json& data,
    dev_service::Options options = {}) {
    auto created = dev_service::DevService::create(data, std::move(options));
    if (!created) return ::testing::AssertionFailure() << "dev service: " << created.error();
    service = std::move(*created);
    auto started = service->start();
    if (!started) return ::testing::AssertionFailure() << "dev service start: " << started.error();
    return ::testing::AssertionSuccess();
}

// A rule that answers `status` to `method` `path` (a glob) for `count` requests (-1: all).
inline dev_service::FaultRule status_fault(std::string method, std::string path, int status,
                                           int count = -1) {
    dev_service::FaultRule rule;
    rule.method = std::move(method);
    rule.path = std::move(path);
    rule.status = status;
    rule.count = count;
    return rule;
}

// A rule that holds every answer to `path` (a glob) back by `delay`.
inline dev_service::FaultRule delay_fault(std::string path, std::chrono::milliseconds delay) {
    dev_service::FaultRule rule;
    rule.path = std::move(path);
    rule.delay = delay;
    rule.count = -1;
    return rule;
}

// The requests the service received to `method` `path` (no query), in order.
inline std::vector<dev_service::RecordedRequest> requests_to(const dev_service::DevService& service,
                                                             const std::string& method,
                                                             const std::string& path) {
    std::vector<dev_service::RecordedRequest> out;
    for (auto& r : service.requests()) {
        if (r.method == method && r.path == path) out.push_back(std::move(r));
    }
    return out;
}

inline int count_requests(const dev_service::DevService& service, const std::string& method,
                          const std::string& path) {
    return static_cast<int>(requests_to(service, method, path).size());
}

// The JSON bodies of the requests to `method` `path`, in order.
inline std::vector<nlohmann::json> request_bodies(const dev_service::DevService& service,
                                                  const std::string& method,
                                                  const std::string& path) {
    std::vector<nlohmann::json> out;
    for (const auto& r : requests_to(service, method, path)) {
        out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
}

}  // namespace quorvy::test
