// Running statistics, RPM counting and the plot record, stepped scan by scan
// with chosen scan results and inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/conf_hardware.h"
#include "measurement/algorithms.h"
#include "measurement/pru_control.h"
#include "measurement/retro_settings.h"
#include "measurement/retro_statistics.h"
#include "sim/pru_programs.h"
#include "test_support.h"

namespace {

// One call of the RPM record callback, kept with the peak, file index and value exactly as passed.
struct rpm_record_t {
    uint32_t peak;
    int file;
    float value;
};
// Collects every callback call in order; SetUp clears it, and so does each channel round of the
// RPM test, so sizes count only that round's records.
std::vector<rpm_record_t> records;
// Matches the signature of in.rpm_record and always returns 0.
int record(uint32_t peak, int file, float value) {
    records.push_back({peak, file, value});
    return 0;
}

class Statistics : public ::testing::Test {
protected:
    // The sandbox must exist before read_retro_settings reads from it. The counters, the three
    // per-channel scans and the base data are zeroed before reset_retro_data, so no test sees
    // another test's values.
    void SetUp() override {
        test_support::make_sandbox();
        read_retro_settings();   // defaults: RPM limit 1500, Good above 80
        records.clear();
        memset(&base_retro_data, 0, sizeof base_retro_data);
        memset(current_retro_scans(), 0, 3 * sizeof(retro_scan_t));
        reset_retro_data();
        // Recording state 2 is the one in which scans count; ValidityThresholdsAndWidthLimits
        // shows that state 1 counts nothing.
        in.recording_state = 2;
        in.calibrating = false;
        in.scanners_ok = true;
        in.channels = 1;
        in.channel_count = 1;
        in.vmin = 10;
        // Kept equal to the settings' default RPM limit: a peak of exactly 1500 is already an RPM
        // scan, not an averaged one.
        in.rpm_limit_counts = 1500;
        // With these counts the RPM test opens on its fourth scan, after three ordinary ones, and
        // closes five scans after that.
        in.sscans = 3;
        in.mscans = 5;
        // The width bounds are inclusive: widths of 0.05 and 0.5 are both averaged, 0.51 and NaN
        // are not.
        in.rmis = 0.05f;
        in.rmas = 0.5f;
        in.cal_factor[0] = in.cal_factor[1] = in.cal_factor[2] = 1.0f;
        in.rpm_record = record;
    }
    // One scan of stripe 0 with the given value, width and peak in every channel.
    void step(int32_t value, float width, int32_t peak, int32_t ir_peak = 0) {
        // The lock is held across writing the inputs and calling retro_statistics_scan, so the
        // scan reads this value, width and peak together.
        std::lock_guard<std::mutex> lock(retro_data_mutex());
        // The same value goes into stripe 0 of all three channel scans; width, peak and infrared
        // peak exist once, in the base data.
        for (uint32_t c = 0; c < 3; ++c) current_retro_scans()[c].value[0] = value;
        base_retro_data.width[0] = width;
        base_retro_data.peak[0] = peak;
        base_retro_data.ir_peak[0] = ir_peak;
        retro_statistics_scan(in);
    }
    statistics_inputs_t in{};
};

TEST_F(Statistics, ValidityThresholdsAndWidthLimits) {
    const struct {
        const char* legend;
        int32_t value;
        float width;
        int32_t peak;
        uint32_t averaged;
    } cases[] = {
        {"value equal to vmin is not valid", 10, 0.1f, 10, 0},
        {"width exactly RMIS is valid", 100, 0.05f, 100, 1},
        {"width exactly RMAS is valid", 100, 0.5f, 100, 1},
        {"wider than RMAS", 100, 0.51f, 100, 0},
        {"width not a number", 100, std::nanf(""), 100, 0},
        {"peak equal to the RPM limit is an RPM scan", 100, 0.1f, 1500, 0},
    };
    for (const auto& c : cases) {
        // Resetting before each case makes the expected valid count either 0 or 1.
        reset_retro_data();
        step(c.value, c.width, c.peak);
        // The first argument of get_valid_scans is the channel and the second is the stripe.
        EXPECT_EQ(get_valid_scans(0, 0), c.averaged) << c.legend;
    }
    // Recording stopped or scanners not ready: nothing counts.
    reset_retro_data();
    in.recording_state = 1;
    step(100, 0.1f, 100);
    in.recording_state = 2;
    in.scanners_ok = false;
    step(100, 0.1f, 100);
    EXPECT_EQ(get_valid_scans(0, 0), 0u);
}

TEST_F(Statistics, MeansExtremesAndDeviation) {
    // With no valid scan, the minimum reads as INT32_MAX converted to float.
    EXPECT_FLOAT_EQ(get_min_retro(0, 0), 2147483647.0f);   // no valid scan yet
    EXPECT_EQ(get_stddev_val(0, 0), 0.0f);
    // The scan uses the factor from the inputs and the getters use the value from set_cal_value,
    // so both are 2. Raw values 100, 200 and 300 then give mean 200 for type 0, mean 400 for type
    // 1, maximum 600 and minimum 200.
    in.cal_factor[0] = 2.0f;
    set_cal_value(0, 0, 2.0f);
    for (int32_t v : {100, 200, 300}) step(v, 0.1f, v);
    EXPECT_EQ(get_valid_scans(0, 0), 3u);
    EXPECT_FLOAT_EQ(get_average_val(0, 0, 0), 200.0f);
    EXPECT_FLOAT_EQ(get_average_val(0, 0, 1), 400.0f);
    EXPECT_FLOAT_EQ(get_max_retro(0, 0), 600.0f);
    EXPECT_FLOAT_EQ(get_min_retro(5, 0), 200.0f);   // a channel beyond the count reads channel 0
    // The population deviation of 100, 200 and 300 is sqrt(20000/3), about 81.65; times the factor
    // 2 this is about 163.3.
    EXPECT_NEAR(get_stddev_val(0, 0), 2.0 * std::sqrt(20000.0 / 3.0), 1e-3);
    set_cal_value(0, 0, 1.0f);
    EXPECT_FLOAT_EQ(averaged_base_retro_data.width_mean[0], 0.1f);
    char buf[16];
    get_formatted_stripe_width(buf, sizeof buf, 0, 0);
    // A mean width of 0.1 m prints as centimetres in eight characters. Under unit type 1 it prints
    // as 0.1/0.0254, about 3.9 inches, and a last argument of 1 drops the unit.
    EXPECT_STREQ(buf, "  10.0cm");
    set_unit_type(1, 0);
    get_formatted_stripe_width(buf, sizeof buf, 0, 0);
    EXPECT_STREQ(buf, "   3.9in");
    get_formatted_stripe_width(buf, sizeof buf, 0, 1);
    EXPECT_STREQ(buf, "   3.9");
    // Unit type 0 is restored so later tests see centimetres again.
    set_unit_type(0, 0);
}

TEST_F(Statistics, RpmOpensAndClosesAfterTheMaximumSearchLength) {
    for (uint32_t channels : {1u, 2u, 3u}) {
        SCOPED_TRACE(channels);
        records.clear();
        memset(&base_retro_data, 0, sizeof base_retro_data);
        reset_retro_data();
        in.channels = in.channel_count = channels;
        // Channel 1's factor shows in the second record: an infrared peak of 950 times 0.5 gives
        // 475.
        in.cal_factor[1] = 0.5f;
        for (int i = 0; i < 3; ++i) step(100, 0.1f, 100);   // since reaches Sscans
        step(100, 0.1f, 2000, 900);                          // opens
        const int opened_at = 4;
        int closed_at = 0;
        // The loop stops at the first scan where the RPM count reaches 1, and it runs at most ten
        // scans.
        for (int scan = opened_at + 1; scan <= opened_at + 10 && closed_at == 0; ++scan) {
            // Scans 5 and 6 stay above the limit with peak 2500, the highest seen, so the record
            // holds 2500. From scan 7 on the peak is ordinary.
            const bool above = scan <= opened_at + 2;
            step(100, 0.1f, above ? 2500 : 100, above ? 950 : 0);
            if (get_rpm_count(0) == 1) closed_at = scan;
        }
        EXPECT_EQ(closed_at, opened_at + 5);
        EXPECT_EQ(base_retro_data.since[0], 0u);
        // Two channels give a second record for file 1 from the infrared peak; one or three
        // channels give only one record.
        ASSERT_EQ(records.size(), channels == 2 ? 2u : 1u);
        EXPECT_FLOAT_EQ(records[0].value, 2500.0f);
        EXPECT_EQ(records[0].file, 0);
        if (channels == 2) {
            EXPECT_EQ(records[1].file, 1);
            EXPECT_FLOAT_EQ(records[1].value, 950.0f * 0.5f);
        }
        // The RPM scans were not averaged; the others were.
        EXPECT_EQ(get_valid_scans(0, 0), 3u + 2u + 1u);
    }
}

TEST_F(Statistics, PlotPacketOfAStoppedRecording) {
    in.recording_state = 0;
    // Calling it here discards any ready flag left from an earlier cycle.
    get_plotted_data_ready();
    for (int i = 0; i < 16; ++i) step(100, 0.1f, 100);
    ASSERT_EQ(get_plotted_data_ready(), 1);
    // Reading the flag clears it, so the second call returns 0.
    EXPECT_EQ(get_plotted_data_ready(), 0);
    const plot_packet_t* p = plot_data(0);
    for (float v : p->samples) ASSERT_EQ(v, 0.0f);
    for (const auto& s : p->stripes) {
        EXPECT_EQ(s.x_left, 0.0f);
        EXPECT_EQ(s.x_right, 0.0f);
        EXPECT_EQ(s.y_left, 0.0f);
        EXPECT_EQ(s.y_right, 0.0f);
    }
}

TEST_F(Statistics, PlotMarkersFollowTheValidScansOfTheCycle) {
    in.recording_state = 2;
    get_plotted_data_ready();
    int passes = 0;
    // Value 5 is below vmin, so draining the cycle already in progress adds no markers; at most 40
    // scans are used.
    while (get_plotted_data_ready() == 0 && passes < 40) {   // finish the cycle in progress
        step(5, 0.1f, 5);
        ++passes;
    }
    reset_retro_data();
    for (int i = 0; i < 16; ++i) {
        {
            std::lock_guard<std::mutex> lock(retro_data_mutex());
            // Left edges alternate between 100 and 102 over the eight valid scans, so the marker
            // is their mean, 101.
            current_retro_scans()[0].left[0] = i % 2 == 0 ? 100 : 102;
            current_retro_scans()[0].right[0] = 120;
        }
        step(i < 8 ? 400 : 10, 0.1f, 400);   // the last 8 scans are at vmin: no marker
    }
    ASSERT_EQ(get_plotted_data_ready(), 1);
    const plot_packet_t* p = plot_data(0);
    EXPECT_FLOAT_EQ(p->stripes[0].x_left, 101.0f);
    EXPECT_FLOAT_EQ(p->stripes[0].x_right, 120.0f);
    EXPECT_FLOAT_EQ(p->stripes[0].y_left, 400.0f);
    EXPECT_EQ(p->stripes[0].x_left2, p->stripes[0].x_left);
    // Channel 0's line colour, red, is 255/200/200.
    EXPECT_EQ(p->line_color[0], 255.0f);
    EXPECT_EQ(p->line_color[1], 200.0f);
    EXPECT_EQ(p->stripes[0].green, 255.0f);   // Good
}

// The plot record over the PRU runtime's memories: three channels with
// distinct calibration factors, so the plot channel and the data source are
// seen in the samples and the line colour.
class PlotRecord : public Statistics {
protected:
    void TearDown() override { stop_runtime(); }
    // The order is channel count, scene, forced step mode, start-up, PWM period, lasers, then
    // three simulation steps. running is set last, so stop_runtime tears down only a runtime that
    // was fully started.
    void start_runtime() {
        set_num_channels(3);
        sim_scene_t scene;
        scene.step_mode = true;
        scene.stripe_count = 2;
        scene.stripes[0] = {0.30f, 0.10f, {420, 380, 300}};
        scene.stripes[1] = {0.72f, 0.15f, {260, 240, 200}};
        pru_sim_set_scene(scene);
        pru_sim_force_step_mode(true);
        pru_startup(false);
        write_pwm_tbprd(0, 55556);
        set_lasers_on_off(1);
        pru_sim_step(3);
        running = true;
    }
    // PRU shutdown comes before releasing the memories, and step mode is left only after both.
    void stop_runtime() {
        if (!running) return;
        shutdown_pru();
        pru_release();
        pru_sim_force_step_mode(false);
        running = false;
    }
    // Scans of the statistics until a plot record is ready (bounded).
    bool plot_cycle() {
        in.recording_state = 2;
        in.channels = 3;
        in.channel_count = 3;
        in.cal_factor[0] = 1.0f;
        in.cal_factor[1] = 2.0f;
        in.cal_factor[2] = 3.0f;
        get_plotted_data_ready();
        for (int i = 0; i < 64; ++i) {
            step(100, 0.1f, 100);
            if (get_plotted_data_ready() == 1) return true;
        }
        return false;
    }
    // The 256 words from `src`, each as the plot record holds it.
    static std::vector<float> expected(const pru_word_t* src, float k) {
        std::vector<float> v;
        // Each word is read as a signed 32-bit value, then scaled; a word of 0xFFFFFFFF with k = 3
        // gives -3.
        for (unsigned i = 0; i < 256; ++i) v.push_back(k * static_cast<float>(static_cast<int32_t>(pru_load(src[i]))));
        return v;
    }
    static std::vector<float> samples(const plot_packet_t* p) { return {p->samples, p->samples + 256}; }
    bool running = false;
};

TEST_F(PlotRecord, LayoutIsTheWireFormat) {
    plot_packet_t p{};
    const auto* base = reinterpret_cast<const unsigned char*>(&p);
    // These offsets must match the receiver's fixed record layout.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&p.stripes[1].x_left) - base, 1060);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&p.cie[3]) - base, 1120);
    p.samples[0] = 1.0f;   // IEEE-754 single, little-endian
    // The value 1.0f is 0x3F800000, so in little-endian order byte 3 is 0x3F and byte 2 is 0x80.
    EXPECT_EQ(base[3], 0x3F);
    EXPECT_EQ(base[2], 0x80);
}

TEST_F(PlotRecord, PlotChannelIsChosenOnlyOnceMapped) {
    static const float kLine[3][3] = {{255, 200, 200}, {200, 255, 200}, {200, 200, 255}};
    auto line = [](const plot_packet_t* p) { return std::vector<float>(p->line_color, p->line_color + 3); };

    start_runtime();
    // Channel 7 clamps to channel 2, so the line is blue and the samples carry channel 2's factor
    // of 3.
    const plot_packet_t* p = plot_data(7);   // above 2 counts as 2
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(plot_cycle());
    EXPECT_EQ(line(p), std::vector<float>(kLine[2], kLine[2] + 3));

    // The samples by data type: the plot average in the DDR area, the light
    // or the dark block in PRU0 RAM, times the channel's factor.
    const struct {
        int type;
        const pru_word_t* src;
    } sources[] = {
        {0, pru_ddr_area() + kPruLightBase + pru_ddr_index(2)},
        {1, pru0_data_ram() + pru_light_index(2)},
        {2, pru0_data_ram() + pru_dark_index(2)},
    };
    std::vector<std::vector<float>> seen;
    for (const auto& s : sources) {
        SCOPED_TRACE(s.type);
        // Types 0 to 2 are accepted with a return of 0.
        ASSERT_EQ(set_plotted_data_type(s.type), 0);
        ASSERT_TRUE(plot_cycle());
        EXPECT_EQ(samples(p), expected(s.src, 3.0f));
        seen.push_back(samples(p));
    }
    EXPECT_NE(seen[0], seen[1]);   // the scene makes the three sources differ
    EXPECT_NE(seen[1], seen[2]);
    set_plotted_data_type(0);

    // Every call returns the same record, whatever channel it selects.
    ASSERT_EQ(plot_data(1), p);
    ASSERT_TRUE(plot_cycle());
    EXPECT_EQ(line(p), std::vector<float>(kLine[1], kLine[1] + 3));
    EXPECT_EQ(samples(p), expected(pru_ddr_area() + kPruLightBase + pru_ddr_index(1), 2.0f));

    // Not mapped: the call selects nothing but still gives the record.
    stop_runtime();
    ASSERT_FALSE(pru_memories_mapped());
    // With the memories unmapped, the call still returns the record but leaves channel 1 selected,
    // as the line colour after the restart shows.
    EXPECT_EQ(plot_data(0), p);
    start_runtime();
    ASSERT_TRUE(plot_cycle());
    EXPECT_EQ(line(p), std::vector<float>(kLine[1], kLine[1] + 3));
}

}  // namespace
