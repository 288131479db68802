#pragma once
// Error values that cross module boundaries: every module has its own error type and returns
// tl::expected<T, ThatError>.
#include <tl/expected.hpp>

namespace quorvy {

template <class T, class E>
using Result = tl::expected<T, E>;

using tl::make_unexpected;
using tl::unexpected;

}  // namespace quorvy
