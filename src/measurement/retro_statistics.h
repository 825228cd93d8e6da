// Running statistics per channel and stripe, RPM counting and the live plot
// record. Filled by the per-scan pass of "vrel_pru0"; read by the recording,
// status and JSON code through the getters; reset after each data record.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

struct retro_average_t {
    float sum[2];
    float mean[2];
    float mean_retro[2];
    int32_t max[2];
    int32_t min[2];
    uint32_t valid_scans[2];
    double sum_squares[2];
};

struct stripe_average_t {
    float width_sum[2];
    float width_mean[2];
    float contrast_sum[2];
    float contrast_mean[2];
    uint32_t rpm_count[2];
};

// Wire format of the plot datagram: IEEE-754 singles, little-endian.
struct stripe_plot_t {
    float x_left, y_left, x_right, y_right;
    float red, green, blue;
    float x_left2, x_right2;
};

struct plot_packet_t {
    float samples[256];
    stripe_plot_t stripes[2];
    float line_color[3];
    float cie[4];
};

static_assert(std::endian::native == std::endian::little, "the plot record is little-endian on the wire");
static_assert(sizeof(float) == 4);
static_assert(sizeof(stripe_plot_t) == 36);
static_assert(offsetof(stripe_plot_t, red) == 16 && offsetof(stripe_plot_t, x_right2) == 32);
static_assert(sizeof(plot_packet_t) == 1124);
static_assert(offsetof(plot_packet_t, stripes) == 1024);
static_assert(offsetof(plot_packet_t, stripes) + sizeof(stripe_plot_t) == 1060);
static_assert(offsetof(plot_packet_t, line_color) == 1096);
static_assert(offsetof(plot_packet_t, cie) == 1108);

struct plotting_data_t {
    uint32_t scan_counter;
    float left_sum[2];
    float right_sum[2];
    uint32_t edge_count[2];
    plot_packet_t packet;
    int data_type;          // RPDA: 0 plot average, 1 light, 2 dark
    uint32_t plot_channel;  // 0..2
};

// Each channel's running statistics since the last record (ch clamped to 0..2).
retro_average_t& averaged_retro(uint32_t ch);
extern stripe_average_t averaged_base_retro_data;

int reset_retro_data();
uint32_t get_valid_scans(uint32_t ch, uint32_t j);
float get_average_val(uint32_t ch, uint32_t j, int calibrated);
float get_max_retro(uint32_t ch, uint32_t j);
float get_min_retro(uint32_t ch, uint32_t j);
float get_stddev_val(uint32_t ch, uint32_t j);
uint32_t get_rpm_count(uint32_t j);
int get_IRRetroVal(char* buf, size_t size, uint32_t j);
int get_formatted_stripe_width(char* buf, size_t size, uint32_t j, int bare);
float get_nighttime_contrast(uint32_t j);
int get_formatted_nighttime_contrast(char* buf, size_t size, uint32_t j);
float get_average_stripelength();
int get_plotted_data_ready();
plot_packet_t* plot_data(uint32_t ch);
int set_plotted_data_type(int t);
int get_plotted_data_type();

// What the measurement takes from the recording above it: the recording
// state (statistics count while Active), the calibration's requests and its
// switch of the stripe type, the Normal_Interval record before a change of
// the colour set, the RPM records, and the stripe type by which the pass
// orders the stripes. The application hands them in at start-up; until then
// the recording reads as stopped, the stripe type as Single_Solid (0) with
// none selected, and requests and records go nowhere.
struct measurement_recording_hooks_t {
    int (*recording_state)();                        // 0 stopped, 1 paused, 2 active
    void (*request_recording_state)(int state);
    void (*normal_interval_record)();
    int (*rpm_record)(uint32_t peak_number, int file, float value);
    int (*stripe_type)();                            // the type in force, 0..5
    int (*stripetype_on)(unsigned type);             // 1 when the type is selected
    int (*set_stripetype_on)(unsigned type, int on);
};
void set_measurement_recording_hooks(const measurement_recording_hooks_t& hooks);
const measurement_recording_hooks_t& measurement_recording_hooks();

// What one statistics step needs besides the scan records.
struct statistics_inputs_t {
    int recording_state;        // 0 stopped, 1 paused, 2 active
    bool calibrating;
    bool scanners_ok;           // get_scanners_operating_ok (false while not recording or calibrating)
    uint32_t channels;          // measured channels, 1..3
    uint32_t channel_count;     // the unit's channel count (2: infrared RPM records)
    int32_t vmin;               // channel 0's Valid count of the colour set in use
    int32_t rpm_limit_counts;   // channel 0's
    uint32_t sscans, mscans;    // RPM suppression and maximum-search lengths in scans
    float rmis, rmas;           // stripe width limits, metres
    float cal_factor[3];
    // Queues one RPM record (peak number, file, value).
    int (*rpm_record)(uint32_t peak_number, int file, float value);
    int stripe_type;            // for the stripe detection of this scan
};

// The inputs of this scan from the settings and the other subsystems.
statistics_inputs_t current_statistics_inputs(uint32_t channels);
// The per-scan step (step 9 of the pass): statistics and RPM counting, the
// colour of each stripe, plot accumulation and the 16-scan plot cycle. The
// caller holds retro_data_mutex().
void retro_statistics_scan(const statistics_inputs_t& in);
