/*
 * Checks the command that shows the sync status in the tray, from the argument the page sends to
 * the icon and tooltip the fake tray records. Most tests go through the command registry, so
 * wiring, argument reading and the command body are covered together. A valid status sets the icon
 * first and the tooltip second; an unknown one is refused before either changes. A missing tray
 * counts as success, because there is nothing to update.
 */
#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "commands/sync_commands.h"
#include "desktop_support/fake_desktop.h"
#include "tray/status_disc.h"
#include "tray/tray.h"
#include "tray/tray_icon.h"

namespace quorvy::commands {
namespace {

using quorvy::testing::FakeDesktop;
using quorvy::testing::FakeTray;

// Pixels are stored row by row with 4 bytes each, alpha last: x = 16, y = 2 gives (2 × 32 + 16) ×
// 4 + 3 = 323. The width of 32 is fixed here and nothing is bounds-checked, so x and y must stay
// within 0 to 31.
std::uint8_t alpha_at(const RgbaImage& image, int x, int y) {
    return image.pixels[static_cast<std::size_t>((y * 32 + x) * 4 + 3)];
}

class UpdateTrayIconTest : public ::testing::Test {
  protected:
    // Creation already records the tooltip "Quorvy Desktop", which is why later tests expect that
    // one entry when nothing has changed.
    void SetUp() override { ASSERT_TRUE(tray::create_tray(desktop, nullptr)); }

    // Runs the command as the page invokes it, through the program's command table.
    CommandResult invoke(const std::string& status) {
        CommandWiring wiring;
        wiring.tray = [this]() -> Tray* { return &desktop.tray(); };
        const auto registry = build_command_registry(wiring);
        const Command* command = registry->find("update_tray_icon");
        EXPECT_NE(command, nullptr);
        // The command declares that it needs no application state, which is what permits the null
        // state in the context below.
        EXPECT_EQ(command->state, StateUse::not_needed);
        auto args = CommandArgs::read("update_tray_icon", command->args, {{"status", status}});
        EXPECT_TRUE(args) << args.error();
        return command->body(CommandContext("update_tray_icon", std::move(*args), nullptr));
    }

    FakeDesktop desktop;
    // Declared after desktop because it binds to a member of it. The name does not hide the
    // namespace: before "::" the compiler looks only for namespaces and types.
    FakeTray& tray = desktop.tray_;
};

TEST_F(UpdateTrayIconTest, TheStatusTextPicksIconAndTooltipExactly) {
    const RgbaImage app_icon = tray::decode_tray_icon().value();
    struct Case {
        std::string status;
        RgbaImage icon;
        std::string tooltip;
    };
    // The three discs come before "idle", so the last case also shows that the application icon
    // returns after a coloured disc.
    const Case cases[] = {
        {"syncing", tray::draw_status_disc({0x00, 0x8D, 0x6B}), "Quorvy Desktop - Syncing..."},
        {"offline", tray::draw_status_disc({0xEA, 0xB3, 0x08}), "Quorvy Desktop - Offline"},
        {"error", tray::draw_status_disc({0xEF, 0x44, 0x44}), "Quorvy Desktop - Error"},
        {"idle", app_icon, "Quorvy Desktop - Synced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("status: [" + c.status + "]");
        auto answer = invoke(c.status);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->is_null());
        ASSERT_FALSE(tray.icons().empty());
        EXPECT_EQ(tray.icons().back(), c.icon);
        EXPECT_EQ(tray.tooltips().back(), c.tooltip);
    }
}

// The page reports one of the four statuses; anything else is refused and changes nothing.
TEST_F(UpdateTrayIconTest, AStatusOutsideTheFourIsRefused) {
    // One MiB of text must not come back whole in the error: it is cut to 32 characters and an
    // ellipsis.
    const std::string huge(1024 * 1024, 's');
    const std::pair<std::string, std::string> cases[] = {
        {"Syncing", "Invalid tray status: Syncing"},
        {"ERROR", "Invalid tray status: ERROR"},
        {"", "Invalid tray status: "},
        {"idle ", "Invalid tray status: idle "},
        {huge, "Invalid tray status: " + std::string(32, 's') + "…"},
    };
    // Taken after set-up, so the comparison in the loop catches an added icon as well as a
    // replaced one.
    const auto icons_at_start = tray.icons();
    for (const auto& [status, error] : cases) {
        SCOPED_TRACE("status: [" + status.substr(0, 10) + "]");
        auto answer = invoke(status);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), error);
        EXPECT_EQ(tray.icons(), icons_at_start);
        EXPECT_EQ(tray.tooltips(), std::vector<std::string>{"Quorvy Desktop"});
    }
    EXPECT_FALSE(update_tray_icon(nullptr, "Idle"));  // refused even without a tray
}

TEST_F(UpdateTrayIconTest, TheDiscIsCentredOnPixel16With1PixelRim) {
    ASSERT_TRUE(invoke("error"));
    const RgbaImage disc = tray.icons().back();
    ASSERT_EQ(disc.pixels.size(), 4096u);
    for (int y = 3; y <= 29; ++y) EXPECT_EQ(alpha_at(disc, 16, y), 255) << "row " << y;
    EXPECT_EQ(alpha_at(disc, 16, 2), 255);   // d = 14 exactly
    EXPECT_EQ(alpha_at(disc, 16, 1), 0);     // d = 15
    // The distance is the square root of 10² + 10², about 14.14. Coverage falls from full at 14 to
    // none at 15, so (15 − 14.14) × 255 is about 218.8, and the fraction is dropped to give 218.
    EXPECT_EQ(alpha_at(disc, 26, 26), 218);  // the rim is anti-aliased
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
        EXPECT_EQ(alpha_at(disc, x, y), 0);
        // The red byte must be 0 too: pixels outside the disc stay entirely zero and do not carry
        // the disc's colour under a zero alpha.
        EXPECT_EQ(disc.pixels[static_cast<std::size_t>((y * 32 + x) * 4)], 0);
    }
    const std::uint8_t* centre = &disc.pixels[(16 * 32 + 16) * 4];
    EXPECT_EQ((std::array{centre[0], centre[1], centre[2]}),
              (std::array<std::uint8_t, 3>{0xEF, 0x44, 0x44}));
}

// The two steps are not undone together. A refused icon stops before the tooltip, but a refused
// tooltip leaves the new icon in place, so the returned error can go with a tray that is half
// updated.
TEST_F(UpdateTrayIconTest, AnIconFailureLeavesTheTooltipAndATooltipFailureIsReturned) {
    tray.fail_icon = "icon refused";
    EXPECT_EQ(invoke("offline").error(), "icon refused");
    EXPECT_EQ(tray.tooltips(), std::vector<std::string>{"Quorvy Desktop"});

    tray.fail_icon.reset();
    tray.fail_tooltip = "tooltip refused";
    EXPECT_EQ(invoke("offline").error(), "tooltip refused");
    EXPECT_EQ(tray.icons().back(), tray::draw_status_disc({0xEA, 0xB3, 0x08}));
}

TEST(UpdateTrayIconWithoutTray, AnswersNullAndTouchesNothing) {
    FakeDesktop desktop;  // the tray was never created
    // Covers both ways of having no tray: an object whose tray was never created, and a null
    // pointer. Each succeeds for a valid status.
    EXPECT_TRUE(update_tray_icon(&desktop.tray(), "error"));
    EXPECT_TRUE(update_tray_icon(nullptr, "error"));
    EXPECT_TRUE(desktop.tray_.icons().empty());
    EXPECT_TRUE(desktop.tray_.tooltips().empty());

    // A program wired without a tray lookup answers null as well.
    const auto registry = build_command_registry({});
    const Command* command = registry->find("update_tray_icon");
    ASSERT_NE(command, nullptr);
    auto args = CommandArgs::read("update_tray_icon", command->args, {{"status", "error"}});
    ASSERT_TRUE(args);
    auto answer = command->body(CommandContext("update_tray_icon", std::move(*args), nullptr));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
}

}  // namespace
}  // namespace quorvy::commands
