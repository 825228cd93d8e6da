// The recording state machine, the sampler "vrel_recording" and the strip chart.
#include "recording/data_recording.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/common.h"
#include "core/debug.h"
#include "core/sys_message.h"
#include "core/usb.h"
#include "head/integrated_analog.h"
#include "head/laser_manager.h"
#include "head/scanner_drive.h"
#include "measurement/retro_settings.h"
#include "measurement/retro_statistics.h"
#include "measurement/simulated_data.h"
#include "platform/host.h"
#include "positioning/gps.h"
#include "positioning/gps_values.h"
#include "pru/pru_runtime.h"
#include "recording/data_writer.h"
#include "recording/recording_settings.h"

namespace {

// The odometer moved this much more than an interval past the due point:
// the long-way warning.
constexpr double kLongWaySlackM = 3.0;
constexpr float kMinimumFreeMb = 0.1f;
constexpr int32_t kMomentaryOnMs = 1000;
constexpr uint32_t kCyclePeriodUs = 2000;

// ---- calls into the other parts of the instrument ----

// Video recording follows the recording state; the video, above the
// recording, hands in its switch at start-up (until then nothing follows).
void no_video_recording(int) {}

// Outside temperature in the user's unit (as the bare display text) and humidity.
float temperature_from_analog_inputs() {
    const float c = get_temperature();
    return get_unit_type() != 0 ? static_cast<float>(static_cast<double>(c) * 1.8 + 32.0) : c;
}
float humidity_from_analog_inputs() { return get_humidity(); }

int usb_connected_now() { return get_usb_connected(); }

recording_inputs_t inputs = default_recording_inputs();

std::recursive_mutex guard;

std::atomic<int> data_recording_state{Recording_State_Stopped};
std::atomic<int> requested_recording_state{Recording_State_Stopped};
uint8_t data_recording_error_state = 0;

// In double precision, as the odometer: each record keeps its metre.
std::atomic<double> next_odometer_m_to_write{0.0};
std::atomic<double> last_odometer_m_written{0.0};
double last_strip_chart_meters = 0.0;
uint32_t last_save_time = 0;
float last_error_distance_m = std::numeric_limits<float>::quiet_NaN();
struct timespec momentary_button_turn_on_time[kRoadConditionCount] = {};
struct timespec data_last_loop_tm = {};
// The odometer's counting direction at the start of the recording (+1 up,
// -1 down): the due point moves with it even when the direction setting
// changes during the recording (it applies to the odometer at its next reset).
float recording_direction = 1.0f;
// The signed interval the due point was set with. A new interval re-anchors
// the due point at the odometer reached, so no record is due ahead of the
// road and the odometer column never goes back.
float interval_in_force = 0.0f;

std::mutex strip_chart_mutex;
strip_chart_point_t strip_chart_points[kStripChartPoints] = {};
int num_point_in_strip_chart = 0;
char stripChartInfo[1024];

void post(const char* text, int priority) { set_sys_message(text, priority); }

// Lines the receiver's values cause come under the log budget, as those of
// network clients do: a receiver gone astray cannot flood the log.
void log_from_receiver(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_from_receiver(const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    log_lines_from_peers(true);
    log_info(text);
    log_lines_from_peers(false);
}

float signed_interval() { return std::fabs(get_data_save_interval_m()) * recording_direction; }

double to_user(double m) { return convert_distance_m_to_user(m); }

// Steps 2 to 7 of the stop: final records, buttons off, lasers and video off,
// close marker. Caller holds the guard.
void close_recording() {
    add_data_point(Exact_Odometer);
    for (unsigned i = 0; i < kRoadConditionCount; ++i) {
        if (!get_road_condition(i)) continue;
        set_road_condition(i, 0);
        add_data_point(Road_Condition, static_cast<int>(i));
    }
    data_recording_state.store(Recording_State_Stopped);
    log_info("Data Recording Stopped");
    inputs.lasers_on_off(0);
    inputs.video_recording(0);
    close_files();
}

// A pause or resume that failed leaves nothing running: the recording's
// files are finished when it had any, and the lasers are off.
void abandon_recording() {
    if (data_files_in_use()) close_recording();
    else inputs.lasers_on_off(0);
    data_recording_state.store(Recording_State_Stopped);
}

void fail(const char* message) {
    post(message, SYS_MSG_ERROR);
    data_recording_error_state = 1;
}

void to_stopped() {
    const int state = data_recording_state.load();
    if (state == Recording_State_Paused || state == Recording_State_Active) {
        if (data_recording_error_state) {
            data_recording_error_state = 0;
            post("Data Collection Stopped", SYS_MSG_INFO);
        }
        close_recording();
    }
    requested_recording_state.store(data_recording_state.load());
}

void to_paused() {
    inputs.lasers_on_off(1);
    if (inputs.scanners_operating_ok()) {
        if (data_recording_state.load() == Recording_State_Active) add_data_point(Exact_Odometer);
        data_recording_state.store(Recording_State_Paused);
        log_info("Data Recording Paused");
    } else {
        abandon_recording();
        fail("Error, Scanners not Ready");
    }
    requested_recording_state.store(data_recording_state.load());
}

// The first check that fails, or null.
const char* start_check_failure() {
    const bool simulated = inputs.simulate_mode() != 0;
    if (!inputs.usb_connected()) return "Unable to Start Data Collection, No USB Drive Present";
    if (inputs.usb_free_mb() < kMinimumFreeMb) return "Collection Stopped, No Memory Available";
    if (!inputs.scanners_operating_ok() && !simulated) return "Unable to Start Data Collection, Scanners not Ready";
    if (!inputs.lasers_ok() && !simulated) return "Unable to Start Data Collection due to Laser Fault";
    return nullptr;
}

void to_active() {
    if (get_data_save_maxtime() != 0) {
        post("Data Save Time Interval is not Zero", SYS_MSG_WARNING);
        data_recording_error_state = 1;
    }
    if (const char* failure = start_check_failure()) {
        if (data_recording_state.load() == Recording_State_Paused) abandon_recording();
        data_recording_state.store(Recording_State_Stopped);
        requested_recording_state.store(Recording_State_Stopped);
        fail(failure);
        return;
    }
    if (exists_active_auto_paused_road_conditions()) {
        requested_recording_state.store(data_recording_state.load());
        return;
    }
    reset_retro_data();
    gps_reset_stuff_for_new_data_record();
    clearStripChartDataPoints();
    // A pause entered from Stopped opened no files: its resume starts a new
    // recording like a start from Stopped.
    if (!data_files_in_use()) {
        inputs.lasers_on_off(1);
        if (data_recording_error_state) {
            data_recording_error_state = 0;
            post("Data Recording Started", SYS_MSG_INFO);
        }
        recording_direction = get_data_save_interval_m() < 0.0f ? -1.0f : 1.0f;
        interval_in_force = signed_interval();
        start_new_data_save_situation();
        last_strip_chart_meters = last_odometer_m_written.load();
        inputs.video_recording(1);
        add_data_point(Start_Odometer);
    } else {
        if (data_recording_error_state) {
            data_recording_error_state = 0;
            post("Data Recording Resumed", SYS_MSG_INFO);
        }
        add_data_point(Exact_Odometer);
    }
    data_recording_state.store(Recording_State_Active);
    requested_recording_state.store(Recording_State_Active);
}

uint32_t seconds_of(const struct timespec& t) { return static_cast<uint32_t>(t.tv_sec); }

// A recording whose stick is full stops before its lines are lost.
void check_free_space() {
    const int state = data_recording_state.load();
    if (state != Recording_State_Paused && state != Recording_State_Active) return;
    // The cheap reads first: this runs every cycle, the file test takes a lock.
    if (inputs.usb_free_mb() >= kMinimumFreeMb || !inputs.usb_connected() || !data_files_in_use()) return;
    std::lock_guard<std::recursive_mutex> lock(guard);
    set_data_recording_state(Recording_State_Stopped);
    fail("Collection Stopped, No Memory Available");
}

// A recording whose data cannot be written (a read-only or failing stick)
// stops as one on a full stick does, instead of counting lost records.
// A stick pulled out fails its writes at once, before the once-a-second
// stick check sees it gone: that check runs now, so the stop says the stick
// is gone rather than that it cannot be written.
void check_write_errors() {
    const int err = take_data_write_error();
    if (err == 0) return;
    auto running = [] {
        const int state = data_recording_state.load();
        return state == Recording_State_Paused || state == Recording_State_Active;
    };
    if (!running()) return;
    inputs.check_usb();
    std::lock_guard<std::recursive_mutex> lock(guard);
    if (!running()) return;   // the stick check stopped it and said why
    log_infof("Data could not be written to the USB drive (%s), recording stopped", strerror(err));
    set_data_recording_state(Recording_State_Stopped);
    if (!inputs.usb_connected()) post("Collection Stopped, No USB Drive Present", SYS_MSG_WARNING);
    else fail("Collection Stopped, USB Drive Cannot Be Written");
}

void watch_buttons(const struct timespec& now) {
    for (unsigned i = 0; i < kRoadConditionCount; ++i) {
        const unsigned on = get_road_condition(i);
        if (on != get_previous_road_condition(i)) {
            if (on) momentary_button_turn_on_time[i] = now;
            {
                std::lock_guard<std::recursive_mutex> lock(guard);
                add_data_point(Road_Condition, static_cast<int>(i));
                // Also when no file took the record (a pause entered from Stopped).
                set_previous_road_condition(i, static_cast<uint8_t>(on));
            }
            set_requested_recording_state_based_on_autopause(i);
        }
    }
    for (unsigned i = 0; i < kRoadConditionCount; ++i) auto_off_momentary_road_condition(i);
}

void distance_trigger(double odo, const struct timespec& now) {
    const float interval = signed_interval();
    if (interval != interval_in_force) {
        // The interval was changed: the record that follows closes the
        // stretch from the last record to one new interval past this point.
        interval_in_force = interval;
        last_odometer_m_written.store(odo);
        next_odometer_m_to_write.store(odo + interval);
        return;
    }
    const double last = last_odometer_m_written.load();
    if (std::fabs(interval) > std::fabs(odo - last)) return;
    // The odometer went back by an interval or more (the receiver's own steps
    // back are re-based where they come in; this is the recording's guard):
    // the next record is due one interval on from here, not at every cycle
    // until the odometer returns.
    if ((odo - last) * recording_direction < 0.0) {
        log_from_receiver("GPS Warning! Odometer went back from %f to %f, next odometer to write is set at %f",
                          to_user(last), to_user(odo), to_user(odo + interval));
        last_odometer_m_written.store(odo);
        next_odometer_m_to_write.store(odo + interval);
        last_strip_chart_meters = odo;
        return;
    }
    const double due = next_odometer_m_to_write.load();
    last_odometer_m_written.store(due);
    const float speed = inputs.speed_m_per_s();
    if (speed > kVehicleTopSpeedMPerS) {
        if (!(last_error_distance_m == static_cast<float>(due))) {
            log_from_receiver("GPS error! Hi Speed! %s\n", gps_get_string());
            last_error_distance_m = static_cast<float>(due);
        }
        next_odometer_m_to_write.store(odo);
        return;
    }
    // The odometer is sound where it comes in (a step of the receiver's that
    // no drive explains is re-based there): however far it moved, each
    // following cycle writes the record of the next interval.
    if (std::fabs(static_cast<double>(interval)) + kLongWaySlackM <= std::fabs(odo - due)) {
        log_from_receiver("GPS Warning! We moved a long way!  Next odometer to write is set at %f, current odometer is "
                          "%f, current speed is %f, time since last loop=%ld",
                          to_user(due), to_user(odo),
                          static_cast<double>(convert_speed_meters_per_sec_to_user(speed)),
                          static_cast<long>(timespec_to_ms(timespec_sub(now, data_last_loop_tm))));
    }
    std::lock_guard<std::recursive_mutex> lock(guard);
    if (std::fabs(odo - last_strip_chart_meters) > get_strip_chart_update_meters()) {
        pushStripChartDataPoint();
        last_strip_chart_meters = odo;
    }
    add_data_point(Normal_Interval);
    next_odometer_m_to_write.store(due + interval);
    data_last_loop_tm = now;
}

}  // namespace

recording_inputs_t default_recording_inputs() {
    recording_inputs_t in{};
    in.odometer_m = gps_get_odometer_meters;
    in.odometer_start_m = gps_get_odometer_start_m;
    in.reset_odometer = gps_reset_odometer;
    in.speed_m_per_s = gps_get_currentspeed_m_per_s;
    in.usb_connected = usb_connected_now;
    in.check_usb = check_usb_drive;
    in.usb_free_mb = get_system_memory_usb;
    in.scanners_operating_ok = get_scanners_operating_ok;
    in.lasers_ok = get_lasers_OK;
    in.simulate_mode = data_get_simulate_mode;
    in.lasers_on_off = set_lasers_on_off;
    in.video_recording = no_video_recording;
    in.raw_now = monotonic_raw_now;
    in.local_time = local_time_now;
    in.temperature_user = temperature_from_analog_inputs;
    in.humidity_percent = humidity_from_analog_inputs;
    return in;
}

measurement_recording_hooks_t recording_hooks_for_measurement() {
    return {
        get_data_recording_state,
        request_data_recording_state,
        []() { add_data_point(Normal_Interval); },
        add_rpm_to_rpm_file,
        get_stripetype,
        get_stripetype_on,
        set_stripetype_on,
    };
}

const recording_inputs_t& recording_inputs() { return inputs; }
void set_recording_inputs(const recording_inputs_t& in) { inputs = in; }

std::recursive_mutex& recording_guard() { return guard; }

const char* data_point_toString(int type) {
    switch (type) {
        case Normal_Interval: return "Normal_Interval";
        case Start_Odometer: return "Start_Odometer";
        case Exact_Odometer: return "Exact_Odometer";
        case Road_Condition: return "Road_Condition";
        default: return "unknown";
    }
}

const char* recording_state_toString(int state) {
    switch (state) {
        case Recording_State_Stopped: return "Recording_State_Stopped";
        case Recording_State_Paused: return "Recording_State_Paused";
        case Recording_State_Active: return "Recording_State_Active";
        default: return "unknown";
    }
}

void request_data_recording_state(int state) { requested_recording_state.store(state); }

int get_data_recording_state() { return data_recording_state.load(); }

int get_data_recording_state_for_UI() {
    const int state = data_recording_state.load();
    return state == requested_recording_state.load() ? state : Recording_State_Changing;
}

void set_data_recording_state(int state) {
    std::lock_guard<std::recursive_mutex> lock(guard);
    log_infof("set_data_recording_state() from %s to %s", recording_state_toString(data_recording_state.load()),
              recording_state_toString(state));
    switch (state) {
        case Recording_State_Stopped: to_stopped(); break;
        case Recording_State_Paused: to_paused(); break;
        case Recording_State_Active: to_active(); break;
        default: requested_recording_state.store(data_recording_state.load()); break;
    }
}

int shutdown_data_recording() {
    set_data_recording_state(Recording_State_Stopped);
    recording_set_shutitdown(1);
    return 0;
}

int exists_active_auto_paused_road_conditions() {
    for (unsigned i = 0; i < kRoadConditionCount; ++i)
        if (get_road_condition(i) && get_road_condition_action(static_cast<int>(i)) == ROAD_CONDITION_ON_OFF_AUTO_PAUSE)
            return 1;
    return 0;
}

void save_road_condition_start_time(unsigned i) {
    if (i < kRoadConditionCount && get_road_condition(i)) momentary_button_turn_on_time[i] = inputs.raw_now();
}

void auto_off_momentary_road_condition(unsigned i) {
    if (i >= kRoadConditionCount || !get_road_condition(i)) return;
    const int action = get_road_condition_action(static_cast<int>(i));
    if (action != ROAD_CONDITION_MOMENTARY && action != ROAD_CONDITION_MOMENTARY_SUMMARY) return;
    const struct timespec elapsed = timespec_sub(inputs.raw_now(), momentary_button_turn_on_time[i]);
    if (timespec_to_ms(elapsed) <= kMomentaryOnMs) return;
    log_info("Button Off");
    set_road_condition(i, 0);
    set_previous_road_condition(i, 0);
}

void set_requested_recording_state_based_on_autopause(unsigned i) {
    if (i >= kRoadConditionCount || get_road_condition_action(static_cast<int>(i)) != ROAD_CONDITION_ON_OFF_AUTO_PAUSE)
        return;
    const int state = data_recording_state.load();
    if (get_road_condition(i)) {
        if (state == Recording_State_Active) request_data_recording_state(Recording_State_Paused);
    } else if (state == Recording_State_Paused && !exists_active_auto_paused_road_conditions()) {
        request_data_recording_state(Recording_State_Active);
    }
}

double get_next_odometer_m_to_write() { return next_odometer_m_to_write.load(); }
void set_next_odometer_m_to_write(double m) { next_odometer_m_to_write.store(m); }
void set_last_odometer_m_written(double m) { last_odometer_m_written.store(m); }
double get_last_odometer_m_written() { return last_odometer_m_written.load(); }
struct timespec get_momentary_button_turn_on_time(unsigned i) {
    return i < kRoadConditionCount ? momentary_button_turn_on_time[i] : timespec{};
}

void pushStripChartDataPoint() {
    if (data_recording_state.load() != Recording_State_Active || get_valid_scans(0, 0) == 0) return;
    const strip_chart_point_t p{static_cast<float>(to_user(get_next_odometer_m_to_write())), get_average_val(0, 0, 1),
                                get_average_val(0, 1, 1)};
    std::lock_guard<std::mutex> lock(strip_chart_mutex);
    if (num_point_in_strip_chart < kStripChartPoints) ++num_point_in_strip_chart;
    for (int k = num_point_in_strip_chart - 1; k > 0; --k) strip_chart_points[k] = strip_chart_points[k - 1];
    strip_chart_points[0] = p;
}

void clearStripChartDataPoints() {
    std::lock_guard<std::mutex> lock(strip_chart_mutex);
    for (strip_chart_point_t& p : strip_chart_points) p = {};
    num_point_in_strip_chart = 0;
}

std::vector<strip_chart_point_t> get_strip_chart_points() {
    std::lock_guard<std::mutex> lock(strip_chart_mutex);
    return {strip_chart_points, strip_chart_points + num_point_in_strip_chart};
}

const char* get_strip_chart_info() {
    std::lock_guard<std::mutex> lock(strip_chart_mutex);
    int n = snprintf(stripChartInfo, sizeof stripChartInfo, "update: %f ?<? fabs(%f - %f)dm\r\n",
                     static_cast<double>(get_strip_chart_update_meters()), static_cast<double>(inputs.odometer_m()),
                     static_cast<double>(last_strip_chart_meters));
    auto room = [&] { return n < static_cast<int>(sizeof stripChartInfo) ? sizeof stripChartInfo - static_cast<size_t>(n) : 0; };
    n += snprintf(stripChartInfo + n, room(), "num_point_in_strip_chart: %d / %d\r\n", num_point_in_strip_chart,
                  kStripChartPoints);
    n += snprintf(stripChartInfo + n, room(), "data:");
    for (int k = 0; k < 20 && room() > 0; ++k)
        n += snprintf(stripChartInfo + n, room(), ", (%0.3f,%f,%f)", static_cast<double>(strip_chart_points[k].odometer),
                      static_cast<double>(strip_chart_points[k].left), static_cast<double>(strip_chart_points[k].right));
    if (room() > 0) snprintf(stripChartInfo + n, room(), "\r\n");
    return stripChartInfo;
}

void data_record_cycle(const struct timespec& now) {
    {
        // Read under the guard: a stop in another thread (the shutdown, the
        // stick pulled) sets the state before it answers the request, and a
        // request read in between would start a new recording.
        std::lock_guard<std::recursive_mutex> lock(guard);
        const int requested = requested_recording_state.load();
        if (requested != data_recording_state.load()) set_data_recording_state(requested);
    }
    check_free_space();
    check_write_errors();
    const int state = data_recording_state.load();
    if (state != Recording_State_Paused && state != Recording_State_Active) return;
    watch_buttons(now);

    const double odo = inputs.odometer_m();
    const uint32_t maxtime = static_cast<uint32_t>(get_data_save_maxtime());
    if (maxtime != 0 && seconds_of(now) - last_save_time >= maxtime) {
        // A record by time shows the odometer reached (none claims road not
        // yet driven); the next by distance is due an interval on from it.
        last_save_time = seconds_of(now);
        std::lock_guard<std::recursive_mutex> lock(guard);
        next_odometer_m_to_write.store(odo);
        pushStripChartDataPoint();
        add_data_point(Normal_Interval);
        last_odometer_m_written.store(odo);
        next_odometer_m_to_write.store(odo + signed_interval());
        return;
    }
    distance_trigger(odo, now);
}

void* data_record(void*) {
    const unsigned long tid = kernel_tid();
    log_infof("Data Recording Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()), tid);
    run_command({"renice", "-3", "-p", std::to_string(tid)});
    QueueInit(get_csv_queue(), "CSV Queue");
    QueueInit(get_rpm_queue(), "RPM Queue");
    read_data_recording_settings();
    data_last_loop_tm = inputs.raw_now();
    while (!recording_shutitdown()) {
        struct timespec stamp = monotonic_now();
        wait_period(&stamp, kCyclePeriodUs);
        data_record_cycle(inputs.raw_now());
    }
    log_info("Data Recording Thread Stopped");
    return nullptr;
}

void reset_data_recording_for_test() {
    std::lock_guard<std::recursive_mutex> lock(guard);
    inputs = default_recording_inputs();
    data_recording_state.store(Recording_State_Stopped);
    requested_recording_state.store(Recording_State_Stopped);
    data_recording_error_state = 0;
    next_odometer_m_to_write.store(0.0);
    last_odometer_m_written.store(0.0);
    last_strip_chart_meters = 0.0;
    last_save_time = 0;
    last_error_distance_m = std::numeric_limits<float>::quiet_NaN();
    for (struct timespec& t : momentary_button_turn_on_time) t = {};
    data_last_loop_tm = {};
    recording_direction = 1.0f;
    interval_in_force = 0.0f;
    clearStripChartDataPoints();
    reset_data_files_for_test();
}
