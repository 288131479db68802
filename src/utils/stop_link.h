#pragma once
// One stop token for a wait that must end when either of two owners asks: a call's own stop
// and the program's shutdown, for example.
#include <optional>
#include <stop_token>

namespace quorvy {

class StopLink {
  public:
    // token() is requested as soon as `a` or `b` is (at once when one already is).
    StopLink(std::stop_token a, std::stop_token b) {
        if (!b.stop_possible()) {
            token_ = std::move(a);
        } else if (!a.stop_possible()) {
            token_ = std::move(b);
        } else {
            token_ = source_.get_token();
            on_a_.emplace(a, Forward{source_});
            on_b_.emplace(b, Forward{source_});
        }
    }
    StopLink(const StopLink&) = delete;
    StopLink& operator=(const StopLink&) = delete;

    // Valid while the link lives.
    std::stop_token token() const { return token_; }

  private:
    struct Forward {
        std::stop_source target;
        void operator()() noexcept { target.request_stop(); }
    };

    std::stop_source source_;
    std::stop_token token_;
    std::optional<std::stop_callback<Forward>> on_a_;
    std::optional<std::stop_callback<Forward>> on_b_;
};

}  // namespace quorvy
