/*
 * Checks the status disc pixel by pixel and the chain from a status text to its TrayStatus,
 * tooltip and colour. The expected pixels follow from the distance to the centre, so the single
 * samples and the total counts confirm one rule from two sides.
 */
#include "tray/status_disc.h"

#include <gtest/gtest.h>

namespace quorvy::tray {
namespace {

std::uint8_t alpha_at(const RgbaImage& image, int x, int y) {
    // Four bytes a pixel, 32 pixels a row, alpha last: pixel (16, 3) has its alpha at (3 * 32 +
    // 16) * 4 + 3 = 451.
    return image.pixels[static_cast<std::size_t>((y * 32 + x) * 4 + 3)];
}

TEST(StatusDisc, PixelsMatchTheDrawingRule) {
    const RgbaImage disc = draw_status_disc({0x00, 0x8D, 0x6B});
    ASSERT_EQ(disc.width, 32u);
    ASSERT_EQ(disc.height, 32u);
    ASSERT_EQ(disc.pixels.size(), 4096u);

    struct Case {
        int x, y;
        int alpha;
    };
    // The centre is pixel (16, 16), not 15.5: row 2 is inside (d = 14 exactly gives 255 from
    // the rim formula too), row 1 and row 31 are outside.
    const Case cases[] = {{16, 16, 255}, {16, 3, 255},  {16, 2, 255},  {16, 29, 255},
                          {16, 30, 255}, {16, 1, 0},    {16, 31, 0},   {2, 16, 255},
                          {1, 16, 0},    {26, 26, 218}, {25, 27, 200}, {27, 25, 200},
                          {0, 0, 0},     {31, 0, 0},    {0, 31, 0},    {31, 31, 0}};
    // The rim values agree with (15 - d) * 255, cut to a whole number. Pixel (26, 26) is 10 off on
    // both axes, so d = 14.142 and alpha is 218; (25, 27) has d = 14.213 and gives 200.
    for (const auto& c : cases) {
        EXPECT_EQ(alpha_at(disc, c.x, c.y), c.alpha) << "pixel (" << c.x << ", " << c.y << ")";
    }

    int opaque = 0, partial = 0;
    for (std::size_t i = 0; i < disc.pixels.size(); i += 4) {
        const std::uint8_t a = disc.pixels[i + 3];
        if (a == 0) {
            // Transparent pixels carry no colour.
            EXPECT_EQ(disc.pixels[i] | disc.pixels[i + 1] | disc.pixels[i + 2], 0) << i / 4;
            continue;
        }
        EXPECT_EQ(disc.pixels[i], 0x00);
        EXPECT_EQ(disc.pixels[i + 1], 0x8D);
        EXPECT_EQ(disc.pixels[i + 2], 0x6B);
        (a == 255 ? opaque : partial)++;
    }
    // 613 pixels lie at a distance of 14 or less from (16, 16), and 84 lie strictly between 14 and
    // 15.
    EXPECT_EQ(opaque, 613);
    EXPECT_EQ(partial, 84);
}

TEST(StatusDisc, StatusTextsMapExactly) {
    struct Case {
        const char* text;
        const char* tooltip;
        std::optional<Rgb> colour;
    };
    const Case cases[] = {
        {"syncing", "Quorvy Desktop - Syncing...", Rgb{0x00, 0x8D, 0x6B}},
        {"offline", "Quorvy Desktop - Offline", Rgb{0xEA, 0xB3, 0x08}},
        {"error", "Quorvy Desktop - Error", Rgb{0xEF, 0x44, 0x44}},
        {"idle", "Quorvy Desktop - Synced", std::nullopt},
        {"Syncing", "Quorvy Desktop - Synced", std::nullopt},
        {"error ", "Quorvy Desktop - Synced", std::nullopt},
        {"", "Quorvy Desktop - Synced", std::nullopt},
    };
    for (const auto& c : cases) {
        // Matching is exact: a capital letter, a trailing space or an empty text all end up with
        // the idle result.
        const TrayStatus status = tray_status_from_text(c.text);
        EXPECT_EQ(tray_status_tooltip(status), c.tooltip) << c.text;
        const auto colour = tray_status_colour(status);
        // Stops the test on a mismatch, so c.colour can be dereferenced below whenever `colour` is
        // set.
        ASSERT_EQ(colour.has_value(), c.colour.has_value()) << c.text;
        if (colour) {
            EXPECT_EQ(colour->r, c.colour->r);
            EXPECT_EQ(colour->g, c.colour->g);
            EXPECT_EQ(colour->b, c.colour->b);
        }
    }
}

}  // namespace
}  // namespace quorvy::tray
