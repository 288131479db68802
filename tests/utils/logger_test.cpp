#include "utils/logger.h"

#include <gtest/gtest.h>

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::utils::logger_test">;

TEST(Logger, FileAccessorCarriesItsTargetTextExactly) {
    // The target filters match by prefix, so the name must be the literal without its NUL.
    EXPECT_EQ(log()->name(), "quorvy_desktop_lib::utils::logger_test");
    EXPECT_EQ(log().get(), get_logger("quorvy_desktop_lib::utils::logger_test").get());
    EXPECT_EQ(&log(), &log());
}

}  // namespace
}  // namespace quorvy
