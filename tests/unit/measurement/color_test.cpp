// Colour of the stripes: chromaticity from the channel means and the White,
// Yellow and Fail boxes.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "measurement_fixture.h"

namespace {

using Colour = MeasurementSandbox;

TEST_F(Colour, ClassesOfTheWorkedMeans) {
    set_channels(3);
    read_retro_settings();   // identity matrix
    struct Case {
        float r, g, b;
        int32_t cls;
        const char* name;
        float x, y;
    } cases[] = {
        {450, 410, 140, COLOR_WHITE, "White", 0.45f, 0.41f},
        {480, 410, 110, COLOR_FAIL, "Fail", 0.48f, 0.41f},     // the White box's vertex 0: outside
        {520, 450, 30, COLOR_YELLOW, "Yellow", 0.52f, 0.45f},
        {300, 300, 400, COLOR_FAIL, "Fail", 0.30f, 0.30f},
        {0, 0, 0, COLOR_NA, "NA", 0.30f, 0.30f},                // S = 0: x and y keep their values
        {-5, -5, -5, COLOR_NA, "NA", 0.30f, 0.30f},
        {std::nanf(""), 1, 1, COLOR_NA, "NA", 0.30f, 0.30f},
    };
    for (const Case& c : cases) {
        for (uint32_t stripe : {0u, 1u}) {
            calculate_color(stripe, c.r, c.g, c.b);
            EXPECT_EQ(get_color_class(stripe), c.cls) << c.r << " " << c.g << " " << c.b;
            EXPECT_FLOAT_EQ(get_ciex(stripe), c.x);
            EXPECT_FLOAT_EQ(get_ciey(stripe), c.y);
            char text[8];
            get_stripecolor(text, sizeof text, stripe);
            EXPECT_STREQ(text, c.name);
            EXPECT_STREQ(get_stripe_color_name(stripe), c.name);
        }
    }
    // The stripes are kept apart; any stripe above 1 reads stripe 1.
    calculate_color(0, 450, 410, 140);
    calculate_color(1, 520, 450, 30);
    calculate_color(2, 300, 300, 400);   // no such stripe: nothing
    EXPECT_EQ(get_color_class(0), COLOR_WHITE);
    EXPECT_EQ(get_color_class(9), COLOR_YELLOW);
    EXPECT_FLOAT_EQ(get_ciex(7), 0.52f);
    reset_color_results();
    EXPECT_EQ(get_color_class(0), COLOR_NA);
    EXPECT_EQ(get_ciey(1), 0.0f);
}

TEST_F(Colour, OneAndTwoChannelUnitsAreNotClassified) {
    for (uint32_t channels : {1u, 2u}) {
        set_channels(channels);
        calculate_color(0, 450, 410, 140);
        EXPECT_EQ(get_color_class(0), COLOR_NA);
        char text[8];
        get_stripecolor(text, sizeof text, 0);
        EXPECT_STREQ(text, "NA");
    }
}

TEST_F(Colour, MatrixTurnsCountsIntoTristimulus) {
    set_channels(3);
    read_retro_settings();
    // Swapping the roles of red and green moves (0.41, 0.45)-ish counts into
    // the White box.
    set_color_matrix(0, 0, 0.0f);
    set_color_matrix(1, 0, 1.0f);
    set_color_matrix(3, 0, 1.0f);
    set_color_matrix(4, 0, 0.0f);
    calculate_color(0, 410, 450, 140);
    EXPECT_EQ(get_color_class(0), COLOR_WHITE);
    EXPECT_FLOAT_EQ(get_ciex(0), 0.45f);

    EXPECT_FLOAT_EQ(get_color_matrix(12), get_color_matrix(0));
    set_color_matrix(4, 1, -20000.0f);
    EXPECT_FLOAT_EQ(get_color_matrix(4), -10000.0f);
    EXPECT_EQ(stored_value("RCM4"), "-10000.000000");
    EXPECT_EQ(stored_value("RCM1"), "1.000000");

    std::remove(settings_path().c_str());
    set_color_matrix(9, 1, 2.0f);   // no such element: nothing, no file
    EXPECT_FALSE(test_support::file_exists(settings_path()));
    set_color_matrix(4, 0, std::nanf(""));
    EXPECT_FLOAT_EQ(get_color_matrix(4), -10000.0f);   // NaN clamps to the minimum
}

// The pass repeats the colour step with the same means scan after scan; a
// repeat still gives what a first step gives after anything else wrote the
// result: a reset, a new matrix, another channel count, a step of another
// thread.
TEST_F(Colour, RepeatedMeansFollowEveryChange) {
    set_channels(3);
    read_retro_settings();
    const auto white = [] {
        calculate_color(0, 450, 410, 140);
        return get_color_class(0);
    };
    EXPECT_EQ(white(), COLOR_WHITE);
    EXPECT_EQ(white(), COLOR_WHITE);
    reset_color_results();
    EXPECT_EQ(white(), COLOR_WHITE);
    EXPECT_FLOAT_EQ(get_ciex(0), 0.45f);
    set_color_matrix(0, 0, 0.5f);   // X halved: x 225/775
    EXPECT_EQ(white(), COLOR_FAIL);
    EXPECT_FLOAT_EQ(get_ciex(0), 225.0f / 775.0f);
    set_color_matrix_identity();
    EXPECT_EQ(white(), COLOR_WHITE);
    set_channels(2);
    EXPECT_EQ(white(), COLOR_NA);
    set_channels(3);
    EXPECT_EQ(white(), COLOR_WHITE);
    std::thread([] { calculate_color(0, 520, 450, 30); }).join();
    EXPECT_EQ(get_color_class(0), COLOR_YELLOW);
    EXPECT_EQ(white(), COLOR_WHITE);
    EXPECT_FLOAT_EQ(get_ciex(0), 0.45f);
    calculate_color(1, 520, 450, 30);   // the other stripe leaves this one's step standing
    EXPECT_EQ(white(), COLOR_WHITE);
    EXPECT_EQ(get_color_class(1), COLOR_YELLOW);
}

TEST_F(Colour, BoxCoordinatesInKeyOrder) {
    const float expected[16] = {0.48f, 0.41f, 0.43f, 0.38f, 0.405f, 0.405f, 0.455f, 0.435f,
                                0.575f, 0.425f, 0.508f, 0.415f, 0.473f, 0.453f, 0.51f, 0.49f};
    for (uint32_t n = 0; n < 40; ++n) EXPECT_FLOAT_EQ(get_box_coordinates(n), n < 16 ? expected[n] : 0.0f) << n;
    EXPECT_FLOAT_EQ(get_box_coordinates(40), 0.48f);
    EXPECT_FLOAT_EQ(get_box_coordinates(UINT32_MAX), 0.48f);

    const float xs[3] = {0, 1, 0};
    const float ys[3] = {0, 0, 1};
    EXPECT_EQ(pnpoly(3, xs, ys, 0.2f, 0.2f), 1);
    EXPECT_EQ(pnpoly(3, xs, ys, 0.8f, 0.8f), 0);
    EXPECT_EQ(pnpoly(0, xs, ys, 0.2f, 0.2f), 0);
}

}  // namespace
