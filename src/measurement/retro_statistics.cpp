/*
 * Keeps running retro statistics for each channel and stripe, counts RPM peaks and builds the live
 * plot packet from PRU sample memory. For each scan, the caller takes current_statistics_inputs
 * and then calls retro_statistics_scan while holding retro_data_mutex(). That call steps the
 * averages and RPM windows while recording is active or a calibration runs, computes stripe
 * colours and sums edge positions. Every 16th scan it also fills the plot packet and raises the
 * ready flag. The getters read the same averages under the same mutex, and reset_retro_data clears
 * them after each data record.
 */
#include "measurement/retro_statistics.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/common.h"
#include "core/conf_hardware.h"
#include "head/scanner_drive.h"
#include "measurement/algorithms.h"
#include "measurement/calibration.h"
#include "measurement/color.h"
#include "measurement/threshold.h"
#include "measurement/retro_settings.h"
#include "pru/pru_runtime.h"

// Stripe width and contrast means and each stripe's RPM count since the last reset;
// statistics_step and reset_locked write them with retro_data_mutex() held.
stripe_average_t averaged_base_retro_data;

namespace {

retro_average_t averaged_retro_data[3];

int reads_zero() { return 0; }
int reads_zero_of(unsigned) { return 0; }
int ignores_type(unsigned, int) { return 0; }
void ignores_request(int) {}
void writes_nothing() {}
int queues_nothing(uint32_t, int, float) { return 0; }
// The initializer order must follow the member order of measurement_recording_hooks_t; reads_zero
// serves both recording_state and stripe_type.
measurement_recording_hooks_t hooks{reads_zero, ignores_request, writes_nothing, queues_nothing,
                                    reads_zero, reads_zero_of, ignores_type};

plotting_data_t plotting_data;
// plot_cycle sets this with release order and get_plotted_data_ready consumes it with acquire
// order, so a reader that sees 1 also sees the packet writes of that cycle.
std::atomic<int> plotted_data_ready{0};
// plot_data_type and plot_channel are written by the setters from other threads and read by the
// per-scan thread, so both are atomics.
std::atomic<int> plot_data_type{0};
std::atomic<uint32_t> plot_channel{0};

// Here an out-of-range channel reads channel 2 and an out-of-range stripe reads stripe 1, whereas
// get_max_retro and get_min_retro fall back to channel 0.
uint32_t clamp2(uint32_t ch) { return ch > 2 ? 2 : ch; }
uint32_t clamp1(uint32_t j) { return j > 1 ? 1 : j; }

// The caller holds retro_data_mutex(). min starts at the largest int32 so that the first valid
// value replaces it. Clearing since means no RPM window can open until the sscans-th step after a
// reset.
void reset_locked() {
    for (auto& a : averaged_retro_data) {
        for (int j = 0; j < 2; ++j) {
            a.sum[j] = a.mean[j] = a.mean_retro[j] = 0;
            a.max[j] = 0;
            a.min[j] = 2147483647;
            a.valid_scans[j] = 0;
            a.sum_squares[j] = 0;
        }
    }
    for (uint32_t c = 0; c < 3; ++c) {
        retro_scan_t& scan = current_retro_scans()[c];
        scan.value[0] = scan.value[1] = 0;
    }
    reset_color_results();
    stripe_average_t& b = averaged_base_retro_data;
    for (int j = 0; j < 2; ++j) {
        b.width_sum[j] = b.width_mean[j] = b.contrast_sum[j] = b.contrast_mean[j] = 0;
        b.rpm_count[j] = 0;
        base_retro_data.since[j] = 0;
    }
}

// One step per scan for both stripes. since counts the steps since the last RPM record. A window
// opens at a valid scan at or above the RPM limit once since reaches sscans, and it tracks the
// peak maxima while the scans stay there. It is counted once the peak drops below the limit after
// rpm_open exceeds mscans. With mscans 3, opening sets 1 and the next steps raise it to 2, 3 and
// 4, so the third step after opening can close the window.
void statistics_step(const statistics_inputs_t& in) {
    retro_scan_t* const current_retro_data = current_retro_scans();
    const int32_t rl = in.rpm_limit_counts;
    const uint32_t sscans = in.sscans;
    const uint32_t mscans = in.mscans;
    stripe_scan_t& b = base_retro_data;
    for (int j = 0; j < 2; ++j) {
        b.since[j] += 1;
        // The close test uses this scan's peak before the validity test, so an invalid scan below
        // the limit can also close a window.
        if (b.rpm_open[j] != 0) {
            b.rpm_open[j] += 1;
            if (b.peak[j] < rl && b.rpm_open[j] > mscans) {
                averaged_base_retro_data.rpm_count[j] += 1;
                // Each record holds the window maximum in counts times the calibration factor. The
                // infrared record uses channel 1's factor and is written only on two-channel
                // units.
                in.rpm_record(static_cast<uint32_t>(j), 0, static_cast<float>(b.rpm_max[j]) * in.cal_factor[0]);
                if (in.channel_count == 2)
                    in.rpm_record(static_cast<uint32_t>(j), 1, static_cast<float>(b.rpm_ir_max[j]) * in.cal_factor[1]);
                b.since[j] = 0;
                b.rpm_open[j] = 0;
            }
        }
        const float width = b.width[j];
        // Validity rests on channel 0 alone: its value must be above the Valid count of the colour
        // set in use, and the width must lie within RMIS..RMAS. All channels are then averaged
        // together.
        const bool valid = current_retro_data[0].value[j] > in.vmin && width >= in.rmis && width <= in.rmas;
        if (!valid) continue;
        if (b.peak[j] >= rl) {   // an RPM scan is counted, not averaged
            if (b.since[j] >= sscans) {
                if (b.rpm_open[j] == 0) {
                    b.rpm_open[j] = 1;
                    b.rpm_max[j] = 0;
                    b.rpm_ir_max[j] = 0;
                }
                if (b.peak[j] > b.rpm_max[j]) b.rpm_max[j] = b.peak[j];
                if (b.ir_peak[j] > b.rpm_ir_max[j]) b.rpm_ir_max[j] = b.ir_peak[j];
            }
            continue;
        }
        // A channels value above 3 is cut to 3 here.
        for (uint32_t c = 0; c < in.channels && c < 3; ++c) {
            retro_average_t& a = averaged_retro_data[c];
            const int32_t v = current_retro_data[c].value[j];
            if (v > a.max[j]) a.max[j] = v;
            if (v < a.min[j]) a.min[j] = v;
            a.valid_scans[j] += 1;
            a.sum[j] += static_cast<float>(v);
            const float sq = static_cast<float>(v) * static_cast<float>(v);
            a.sum_squares[j] += static_cast<double>(sq);
            a.mean[j] = a.sum[j] / static_cast<float>(a.valid_scans[j]);
            a.mean_retro[j] = a.mean[j] * in.cal_factor[c];
        }
        stripe_average_t& s = averaged_base_retro_data;
        // The width and contrast means divide by channel 0's valid count, which this same step has
        // just raised, so n is at least 1.
        const auto n = static_cast<float>(averaged_retro_data[0].valid_scans[j]);
        s.width_sum[j] += width;
        s.width_mean[j] = s.width_sum[j] / n;
        s.contrast_sum[j] += b.contrast[j];
        s.contrast_mean[j] = s.contrast_sum[j] / n;
    }
}

// Runs every 16th scan. The 256 samples come from the light words (type 1) or dark words (type 2)
// in PRU0 data RAM, or otherwise from the DDR light area, scaled by the plotted channel's factor.
// They are zeros when recording is stopped or the memory is unmapped. Edge sums become means, so a
// left_sum of 40 over 4 edges gives 10. y is the plotted channel's calibrated mean only while
// active or calibrating.
void plot_cycle(int recording_state, bool calibrating, const float* cal_factor) {
    plotting_data_t& pd = plotting_data;
    plot_packet_t& pk = pd.packet;
    const uint32_t pc = plot_channel.load();
    if (recording_state == 0 || !pru_memories_mapped()) {
        for (float& v : pk.samples) v = 0.0f;
    } else {
        const float k = cal_factor[pc];
        const int type = plot_data_type.load();
        const pru_word_t* src = type == 1   ? pru0_data_ram() + pru_light_index(pc)
                                : type == 2 ? pru0_data_ram() + pru_dark_index(pc)
                                            : pru_ddr_area() + kPruLightBase + pru_ddr_index(pc);
        for (unsigned i = 0; i < 256; ++i) pk.samples[i] = k * static_cast<float>(static_cast<int32_t>(pru_load(src[i])));
    }
    for (int j = 0; j < 2; ++j) {
        if (pd.edge_count[j] != 0) {
            pd.left_sum[j] /= static_cast<float>(pd.edge_count[j]);
            pd.right_sum[j] /= static_cast<float>(pd.edge_count[j]);
        }
        const float y = (recording_state == 2 || calibrating) ? averaged_retro_data[pc].mean_retro[j] : 0.0f;
        stripe_plot_t& sp = pk.stripes[j];
        sp.x_left = pd.left_sum[j];
        sp.y_left = y;
        sp.x_right = pd.right_sum[j];
        sp.y_right = y;
        // During a calibration the stripe colour is random rather than the colour looked up for y.
        if (calibrating) {
            sp.red = static_cast<float>(rand()) * 1.1874363e-07f;
            sp.green = static_cast<float>(rand()) * 1.1874363e-07f;
            sp.blue = static_cast<float>(rand()) * 1.1874363e-07f;
        } else {
            const retro_rgb_t rgb = GetColorOf(y);
            sp.red = static_cast<float>(rgb.red);
            sp.green = static_cast<float>(rgb.green);
            sp.blue = static_cast<float>(rgb.blue);
        }
        sp.x_left2 = sp.x_left;
        sp.x_right2 = sp.x_right;
        // The edge sums are cleared so the next 16 scans start fresh, but the channel averages are
        // not cleared, so y keeps averaging since the last reset.
        pd.left_sum[j] = pd.right_sum[j] = 0;
        pd.edge_count[j] = 0;
    }
    static const float kLine[3][3] = {{255, 200, 200}, {200, 255, 200}, {200, 200, 255}};
    // Channel 0 draws a reddish line, channel 1 a greenish one and channel 2 a bluish one.
    for (int i = 0; i < 3; ++i) pk.line_color[i] = kLine[pc][i];
    pk.cie[0] = get_ciex(0);
    pk.cie[1] = get_ciey(0);
    pk.cie[2] = get_ciex(1);
    pk.cie[3] = get_ciey(1);
    plotted_data_ready.store(1, std::memory_order_release);
    pd.scan_counter = 0;
}

}  // namespace

retro_average_t& averaged_retro(uint32_t ch) { return averaged_retro_data[clamp2(ch)]; }

void set_measurement_recording_hooks(const measurement_recording_hooks_t& h) { hooks = h; }
const measurement_recording_hooks_t& measurement_recording_hooks() { return hooks; }

// Each thread keeps its own copy of channel 0's count thresholds and fetches it again only when
// count_thresholds_version changes, so most scans avoid the guarded copy.
statistics_inputs_t current_statistics_inputs(uint32_t channels) {
    statistics_inputs_t in;
    in.recording_state = hooks.recording_state();
    in.calibrating = get_calibration_busy() != 0;
    // Asked only when a scan is to be counted.
    in.scanners_ok = (in.recording_state == 2 || in.calibrating) && get_scanners_operating_ok() == 1;
    in.channels = channels;
    in.channel_count = get_num_channels();
    // A copy of the thresholds, taken again only when they changed.
    thread_local uint32_t counts_seen = ~0u;
    thread_local channel_count_thresholds_t counts;
    const uint32_t version = count_thresholds_version();
    if (version != counts_seen) {
        counts = get_count_thresholds(0);
        counts_seen = version;
    }
    // Colour set 1 is used when RPFC is Yellow (1); any other value uses set 0.
    in.vmin = counts.valid_counts[get_colorlimits_color() == 1 ? 1 : 0];
    in.rpm_limit_counts = counts.rpm_limit_counts;
    in.sscans = get_rpm_suppression_scans();
    in.mscans = get_rpm_maxval_scans();
    in.rmis = get_minimum_stripewidth();
    in.rmas = get_maximum_stripewidth();
    get_cal_values(in.cal_factor);
    in.rpm_record = hooks.rpm_record;
    in.stripe_type = hooks.stripe_type();
    return in;
}

void retro_statistics_scan(const statistics_inputs_t& in) {
    retro_scan_t* const current_retro_data = current_retro_scans();
    if ((in.recording_state == 2 || in.calibrating) && in.scanners_ok) statistics_step(in);
    // Colours are computed on every scan from the current means, even while not recording; stripe
    // 1 is computed only when multistripe is 1.
    for (uint32_t j = 0; j < 2; ++j) {
        if (j == 1 && multistripe != 1) break;
        calculate_color(j, averaged_retro_data[0].mean[j], averaged_retro_data[1].mean[j], averaged_retro_data[2].mean[j]);
    }
    plotting_data_t& pd = plotting_data;
    if (in.recording_state != 0) {
        const uint32_t pc = plot_channel.load();
        for (int j = 0; j < 2; ++j) {
            // since is zero after a reset until a step runs, and again in the step that recorded
            // an RPM, so those scans add no edges.
            if (current_retro_data[0].value[j] > in.vmin && base_retro_data.since[j] != 0) {
                pd.edge_count[j] += 1;
                pd.left_sum[j] += static_cast<float>(current_retro_data[pc].left[j]);
                pd.right_sum[j] += static_cast<float>(current_retro_data[pc].right[j]);
            }
        }
    }
    if (++pd.scan_counter >= 16) plot_cycle(in.recording_state, in.calibrating, in.cal_factor);
}

int reset_retro_data() {
    std::lock_guard<std::mutex> lock(retro_data_mutex());
    reset_locked();
    return 0;
}

uint32_t get_valid_scans(uint32_t ch, uint32_t j) {
    std::lock_guard<std::mutex> lock(retro_data_mutex());
    return averaged_retro_data[clamp2(ch)].valid_scans[clamp1(j)];
}

float get_average_val(uint32_t ch, uint32_t j, int calibrated) {
    std::lock_guard<std::mutex> lock(retro_data_mutex());
    const retro_average_t& a = averaged_retro_data[clamp2(ch)];
    return calibrated == 1 ? a.mean_retro[clamp1(j)] : a.mean[clamp1(j)];
}

float get_max_retro(uint32_t ch, uint32_t j) {
    // A channel at or above the unit's channel count reads channel 0. The stored count is scaled
    // by the factor in force at the time of reading.
    if (ch >= get_num_channels() || ch > 2) ch = 0;
    std::lock_guard<std::mutex> lock(retro_data_mutex());
    return static_cast<float>(static_cast<double>(averaged_retro_data[ch].max[clamp1(j)]) *
                              static_cast<double>(get_cal_value(ch)));
}

float get_min_retro(uint32_t ch, uint32_t j) {
    if (ch >= get_num_channels() || ch > 2) ch = 0;
    std::lock_guard<std::mutex> lock(retro_data_mutex());
    return static_cast<float>(static_cast<double>(averaged_retro_data[ch].min[clamp1(j)]) *
                              static_cast<double>(get_cal_value(ch)));
}

// Computes the population deviation as sqrt((sumsq - sum*sum/n)/n) times the factor. For 10 and 20
// counts, (500 - 900/2)/2 = 25, giving a deviation of 5. Fewer than two scans give 0, and fabs
// keeps a slightly negative rounding result out of sqrt.
float get_stddev_val(uint32_t ch, uint32_t j) {
    ch = clamp2(ch);
    j = clamp1(j);
    std::lock_guard<std::mutex> lock(retro_data_mutex());
    const retro_average_t& a = averaged_retro_data[ch];
    const uint32_t n = a.valid_scans[j];
    if (n <= 1) return 0.0f;
    const double sum = a.sum[j];
    const double var = std::fabs((a.sum_squares[j] - sum * sum / n) / n);
    return static_cast<float>(std::sqrt(var)) * get_cal_value(ch);
}

uint32_t get_rpm_count(uint32_t j) {
    std::lock_guard<std::mutex> lock(retro_data_mutex());
    return averaged_base_retro_data.rpm_count[clamp1(j)];
}

// Writes channel 1's calibrated mean with one decimal on two-channel units, and "NA" otherwise; it
// returns 0 either way.
int get_IRRetroVal(char* buf, size_t size, uint32_t j) {
    if (get_num_channels() == 2) {
        std::lock_guard<std::mutex> lock(retro_data_mutex());
        snprintf(buf, size, "%.1f", static_cast<double>(averaged_retro_data[1].mean_retro[clamp1(j)]));
    } else {
        snprintf(buf, size, "NA");
    }
    return 0;
}

// Shows the width mean in metres as centimetres when the unit type is 0 and as inches otherwise,
// so 0.1 m gives "  10.0cm" or "   3.9in". A nonzero bare drops the unit text. The return value is
// snprintf's count.
int get_formatted_stripe_width(char* buf, size_t size, uint32_t j, int bare) {
    float w;
    {
        std::lock_guard<std::mutex> lock(retro_data_mutex());
        w = averaged_base_retro_data.width_mean[clamp1(j)];
    }
    const bool metric = get_unit_type() == 0;
    const double v = metric ? w * 100.0f : w * 39.3701f;
    if (bare != 0) return snprintf(buf, size, "%6.1f", v);
    if (metric) return snprintf(buf, size, "%6.1fcm", v);
    return snprintf(buf, size, "%6.1fin", v);
}

float get_nighttime_contrast(uint32_t j) {
    std::lock_guard<std::mutex> lock(retro_data_mutex());
    return averaged_base_retro_data.contrast_mean[clamp1(j)];
}

int get_formatted_nighttime_contrast(char* buf, size_t size, uint32_t j) {
    return snprintf(buf, size, "%.2f", static_cast<double>(get_nighttime_contrast(j)));
}

float get_average_stripelength() { return 2.0f; }

// The exchange clears the flag, so each plot cycle is reported once to a single reader.
int get_plotted_data_ready() { return plotted_data_ready.exchange(0, std::memory_order_acquire); }

plot_packet_t* plot_data(uint32_t ch) {
    // The channel changes only while the PRU memories are mapped; the packet pointer is returned
    // either way and holds the last cycle's contents.
    if (pru_memories_mapped()) plot_channel = clamp2(ch);
    return &plotting_data.packet;
}

int set_plotted_data_type(int t) {
    // Limited by check_range_int to 0..2; plot_cycle picks up the new type at its next cycle.
    plot_data_type = check_range_int(t, 0, 2);
    return 0;
}

int get_plotted_data_type() { return plot_data_type.load(); }
