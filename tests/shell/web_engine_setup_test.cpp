// The web engine's start switches: the lean set is added, and what the person running the
// program configured in QTWEBENGINE_CHROMIUM_FLAGS wins over it.
#include "platform/qt/web_engine_setup.h"

#include <QList>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvy::qt {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Splitting at single spaces yields empty pieces where spaces repeat or stand at the ends; these
// are dropped. "  --disable-gpu   --foo " gives two words.
std::vector<std::string> words(const QByteArray& flags) {
    std::vector<std::string> out;
    for (const QByteArray& w : flags.split(' '))
        if (!w.isEmpty()) out.emplace_back(w.toStdString());
    return out;
}

TEST(LeanChromiumFlags, AddsTheLeanSetOnce) {
    const auto flags = words(lean_chromium_flags("", false));
    for (const char* expected : {"--disable-gpu", "--disable-gpu-compositing",
                                 "--renderer-process-limit=1", "--js-flags=--lite-mode"})
        EXPECT_THAT(flags, Contains(expected));
    EXPECT_THAT(flags, Not(Contains("--no-zygote")));  // the sandbox needs its zygote
    // Feeding the result back in must change nothing. The whole strings are compared, so order and
    // spacing have to stay the same too.
    EXPECT_EQ(lean_chromium_flags(lean_chromium_flags("", false), false),
              lean_chromium_flags("", false));
}

TEST(LeanChromiumFlags, ConfiguredSwitchesKeepTheirValues) {
    const struct {
        const char* configured;
        const char* kept;
        const char* not_added;
    } cases[] = {
        {"--js-flags=--expose-gc", "--js-flags=--expose-gc", "--js-flags=--lite-mode"},
        {"--renderer-process-limit=3", "--renderer-process-limit=3", "--renderer-process-limit=1"},
        {"  --disable-gpu   --foo ", "--foo", "--disable-gpu-compositing=1"},
    };
    // Contains compares whole words, so a switch with another value does not match. The configured
    // --renderer-process-limit=3 must be there and the lean set's =1 must not, while an unrelated
    // switch such as --foo passes through.
    for (const auto& c : cases) {
        const auto flags = words(lean_chromium_flags(c.configured, false));
        EXPECT_THAT(flags, Contains(c.kept)) << c.configured;
        EXPECT_THAT(flags, Not(Contains(c.not_added))) << c.configured;
    }
    // Contains would also accept a repeated switch, so the count shows that a configured one is
    // not added a second time.
    const auto once = words(lean_chromium_flags("--disable-gpu", false));
    EXPECT_EQ(std::count(once.begin(), once.end(), "--disable-gpu"), 1);
}

TEST(LeanChromiumFlags, NoZygoteOnlyWithoutTheSandbox) {
    // The second argument is true when the sandbox is off; only then may the zygote go.
    EXPECT_THAT(words(lean_chromium_flags("", true)), Contains("--no-zygote"));
}

}  // namespace
}  // namespace quorvy::qt
