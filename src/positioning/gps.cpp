#include "positioning/gps.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "core/common.h"
#include "core/debug.h"
#include "core/sys_message.h"
#include "platform/host.h"
#include "positioning/gps_sim.h"
#include "positioning/gps_test_seams.h"
#include "positioning/gps_values.h"

namespace {

std::mutex data_mutex;  // guards every record below
// Both odometer directions count up until the thread starts.
gps_data_t current_gps_data = [] {
    gps_data_t d{};
    d.odo_direction = 1;
    d.odo_direction_at_reset = 1;
    return d;
}();
gps_sat_data_t current_sat_data;
// The record's ground speed, also kept apart for the per-scan thread, which
// reads it on every scan.
std::atomic<float> ground_speed_now{0.0f};
gps_msg_counters_t gps_data_info;
ubx_message_t esf_status;
bool esf_status_valid = false;
struct timespec gps_last_ublox_odo_tm;  // CLOCK_MONOTONIC_RAW
bool first_odo_done = false;
// The clock the estimate (GEST) measures from the last NAV-ODO taken.
std::atomic<struct timespec (*)()> odometer_clock{nullptr};
struct timespec odometer_now() {
    struct timespec (*f)() = odometer_clock.load();
    return f ? f() : monotonic_raw_now();
}
// Called under data_mutex.
int32_t ms_since_odo_locked() {
    return static_cast<int32_t>(timespec_to_ms(timespec_sub(odometer_now(), gps_last_ublox_odo_tm)));
}

std::atomic<float> navpvt_freq{0.0f};
std::atomic<float> hnrpvt_freq{0.0f};
std::atomic<float> navodo_freq{0.0f};
std::atomic<int> gps_ms_since_navodo{0};
std::atomic<int> hnr_is_available{0};
std::atomic<int> clock_set_{0};
std::atomic<int> gps_enable_odo_est{0};
std::atomic<int> shutitdown{0};
// The source of the GPS data changed: the next distance continues the
// odometer instead of jumping to the new source's own count.
std::atomic<int> odometer_source_changed{0};
std::mutex tz_mutex;  // one time-zone change at a time

// Message counts of the current GPS second.
std::atomic<uint32_t> navpvt_count{0};
std::atomic<uint32_t> hnrpvt_count{0};
std::atomic<uint32_t> navodo_count{0};
int rate_second = -1;  // the GPS thread's own

constexpr uint32_t kSetupRetryMs = 30000;  // after a set-up the receiver did not answer

bool is_fix(uint32_t fix) { return fix >= 1 && fix <= 4; }

// The recording interval follows the odometer direction.
void notify_recording_interval() { gps_hooks().recording_interval_changed(); }
// The camera clock follows the time zone and the system clock.
void notify_camera_clock() { gps_hooks().camera_clock_changed(); }

std::string settings_text(int tz, int dr, int est) {
    char text[96];
    snprintf(text, sizeof text, "%s %d\n%s %d\n%s %d\n", "GOFF", tz, "GDRK", dr, "GEST", est);
    return text;
}

void write_settings() {
    write_config_file("gps_settings", [] {
        int tz;
        {
            std::lock_guard<std::mutex> lock(data_mutex);
            tz = current_gps_data.tz_offset_h;
        }
        return settings_text(tz, gps_get_deadreckoning(), gps_enable_odo_est.load());
    });
}

// ---- values no receiver sends ----
// A frame with a good checksum can still carry nonsense (a damaged replay,
// a receiver gone astray): such a PVT message is not used at all.
constexpr int32_t kMaxLatitudeE7 = 900000000;
constexpr int32_t kMaxLongitudeE7 = 1800000000;
// 500 km/h: no vehicle that carries the instrument goes faster.
constexpr int32_t kMaxGroundSpeedMmS = 138889;
constexpr int kFirstYear = 1980;  // the GPS epoch
constexpr int kLastYear = 2099;

int days_in_month(int year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

bool date_time_valid(const ubx_pvt_t& p) {
    if (p.year < kFirstYear || p.year > kLastYear || p.month < 1 || p.month > 12) return false;
    return p.day >= 1 && p.day <= days_in_month(p.year, p.month) && p.hour <= 23 && p.minute <= 59 &&
           p.second <= 60 && p.nano >= -1000000000 && p.nano <= 1000000000;
}

// What is wrong with a PVT message's values, or null. Position and speed
// count only with a fix, as only then are they taken.
const char* pvt_problem(const ubx_pvt_t& p, char* detail, size_t size) {
    if (!date_time_valid(p)) {
        snprintf(detail, size, "date %04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                 p.second);
        return detail;
    }
    if (!is_fix(p.fix_type)) return nullptr;
    if (p.lat_e7 < -kMaxLatitudeE7 || p.lat_e7 > kMaxLatitudeE7 || p.lon_e7 < -kMaxLongitudeE7 ||
        p.lon_e7 > kMaxLongitudeE7) {
        snprintf(detail, size, "position %.7f %.7f", p.lat_e7 * 1e-7, p.lon_e7 * 1e-7);
        return detail;
    }
    if (p.g_speed_mm_s < 0 || p.g_speed_mm_s > kMaxGroundSpeedMmS) {
        snprintf(detail, size, "speed %.1f km/h", p.g_speed_mm_s * 0.0036);
        return detail;
    }
    return nullptr;
}

// Lines about messages that are not used: a stream of them writes one line
// every 10 s at most, which tells how many went unreported since the last.
constexpr int64_t kIgnoredLogPeriodMs = 10000;
std::mutex ignored_mutex;
int64_t ignored_next_log_ms = 0;
uint32_t ignored_unreported = 0;
std::atomic<uint32_t> ignored_messages{0};

void log_ignored(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_ignored(const char* fmt, ...) {
    ignored_messages.fetch_add(1);
    uint32_t unreported;
    {
        std::lock_guard<std::mutex> lock(ignored_mutex);
        const int64_t now = monotonic_ms();
        if (now < ignored_next_log_ms) {
            ++ignored_unreported;
            return;
        }
        ignored_next_log_ms = now + kIgnoredLogPeriodMs;
        unreported = ignored_unreported;
        ignored_unreported = 0;
    }
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (unreported > 0) log_infof("%s (and %u more since the last such line)", text, unreported);
    else log_info(text);
}

// Whether a decoded PVT message may be used; logs the first of a stream
// that may not.
bool pvt_usable(const char* name, const ubx_pvt_t& p) {
    char detail[96];
    const char* problem = pvt_problem(p, detail, sizeof detail);
    if (problem == nullptr) return true;
    log_ignored("GPS %s message ignored, %s out of range", name, problem);
    return false;
}

// A time the system clock may be set to: the receiver says date and time
// are valid (their ranges were checked when the message was taken).
bool clock_time_usable(const ubx_pvt_t& p) { return (p.valid & 0x03) == 0x03 && p.year >= 2000; }

// Takes the time and, with a fix, the position of a PVT message. Returns
// true when the system clock should now be set. Called under data_mutex.
bool take_pvt_locked(const ubx_pvt_t& p) {
    gps_data_t& d = current_gps_data;
    d.pvt_fix = static_cast<gps_fix_type_t>(p.fix_type);
    d.pvt_flags = p.flags;
    d.utc_year = p.year & 0xFFFF;
    d.utc_month = p.month;
    d.utc_day = p.day;
    d.utc_hour = p.hour;
    d.utc_minute = p.minute;
    d.utc_second = p.second;
    d.utc_nanoseconds = p.nano;
    if (!is_fix(p.fix_type)) return false;
    d.longitude_e7 = p.lon_e7;
    d.latitude_e7 = p.lat_e7;
    d.height_msl_mm = p.height_msl_mm;
    // Worked out in double precision, so a speed the receiver gives in whole
    // mm/s is compared exactly (90000 mm/s is 90 m/s, not a hair above).
    d.ground_speed = static_cast<float>(p.g_speed_mm_s / 1000.0);
    ground_speed_now.store(d.ground_speed, std::memory_order_relaxed);
    d.ground_speed_sum += d.ground_speed;
    d.fix_samples += 1;
    gps_data_info.fix += 1;
    d.h_acc_mm = p.h_acc_mm;
    d.h_acc_sum_mm += p.h_acc_mm;
    return clock_set_.load() == 0 && clock_time_usable(p);
}

void reset_odometer_locked() {
    gps_data_t& d = current_gps_data;
    d.odo_start_at_reset_m = d.odo_start_m;
    d.odo_distance_at_reset_m = d.odo_distance_m;
    d.odo_shown_travel_m = 0.0;
    d.odo_direction_at_reset = d.odo_direction;
}

// The receiver's odometer as the record carries it. Its distance moves by
// each step of the receiver's NAV-ODO distance that a drive explains: over
// any span, at most the top speed times the real time that passed, plus the
// slack. Any other step (back, or farther) is re-based where it comes in:
// the distance, and with it the odometer, continues from its value. Also
// re-based: the first distance of a new source.
//
// Real time is the daemon's: when the GPS thread took a receiver's message,
// or when a replay let its message go (after its wait of at most 2 s). A
// receiver's message read late stands for its epoch, earlier than that: as
// far as the receiver's time of week says, never before the epoch of the
// message before, and never more than kOdometerLateReadS before it was
// read (a time of week that stalls or runs slow builds up no lateness that
// a later step could spend at once).
struct odo_source_t {
    bool known = false;       // a NAV-ODO came since the records were reset
    uint32_t distance_m = 0;  // the receiver's distance in the last one
    uint32_t itow_ms = 0;     // its time of week
    double epoch_s = 0.0;     // when the last distance was true, on the daemon's clock
    // The lowest of (distance - top speed * epoch) over the messages since
    // the first one, of whichever source: a distance may exceed it at its
    // epoch by the slack, one allowance across changes of source.
    double floor_m = 0.0;
};
odo_source_t odo_source;  // guarded by data_mutex

constexpr int64_t kWeekMs = 604800000;

double epoch_of(const odo_source_t& prev, const gps_msg_time_t& when, uint32_t itow_ms) {
    if (when.replayed) return std::max(prev.epoch_s, when.taken_s);
    int64_t ms = static_cast<int64_t>(itow_ms) - prev.itow_ms;
    if (ms < 0) ms += kWeekMs;  // a new week, or a time of week gone astray
    const double by_time_of_week = std::min(when.taken_s, prev.epoch_s + static_cast<double>(ms) * 1e-3);
    return std::max({prev.epoch_s, when.taken_s - kOdometerLateReadS, by_time_of_week});
}

double top_speed_m_per_s() { return static_cast<double>(kVehicleTopSpeedMPerS); }

// What take_odo logs, after the record's lock is released.
struct odo_news_t {
    enum { none, back, jump } kind = none;
    uint32_t from_m = 0;
    uint32_t to_m = 0;
    double seconds = 0.0;
};

// Lines the receiver's values cause come under the log budget, as those of
// network clients do: a receiver gone astray cannot flood the log.
void log_odo_news(const odo_news_t& n) {
    if (n.kind == odo_news_t::none) return;
    log_lines_from_peers(true);
    if (n.kind == odo_news_t::back)
        log_infof("GPS receiver odometer went back from %u m to %u m, odometer continues from its value", n.from_m,
                  n.to_m);
    else
        log_infof("GPS receiver odometer jumped from %u m to %u m in %.0f ms, odometer continues from its value",
                  n.from_m, n.to_m, n.seconds * 1000.0);
    log_lines_from_peers(false);
}

// NAV-ODO: the receiver's distance, taken as the record carries it (above).
// Returns false for a message too short to hold the fields.
bool take_odo(const ubx_message_t* msg, bool first_resets, const gps_msg_time_t& when) {
    ubx_odo_t o;
    if (!ubx_decode_nav_odo(msg, &o)) return false;
    bool first = false;
    odo_news_t news;
    {
        std::lock_guard<std::mutex> lock(data_mutex);
        gps_data_t& d = current_gps_data;
        odo_source_t& src = odo_source;
        gps_data_info.odo += 1;
        const bool new_source = odometer_source_changed.exchange(0) != 0;
        bool taken = true;
        double epoch = src.known ? std::max(src.epoch_s, when.taken_s) : when.taken_s;
        if (src.known && !new_source) {
            epoch = epoch_of(src, when, o.itow);
            // Modulo 2^32: the receiver's count wraps there.
            const uint32_t step = o.distance_m - src.distance_m;
            const double reached = d.odo_distance_m + step;
            if (reached - top_speed_m_per_s() * epoch <= src.floor_m + kOdometerSlackM) {
                d.odo_distance_prev_m = d.odo_distance_m;
                d.odo_distance_m = reached;
            } else {
                // The estimate keeps its base: the step before, from when it came.
                taken = false;
                news = {o.distance_m < src.distance_m ? odo_news_t::back : odo_news_t::jump, src.distance_m,
                        o.distance_m, epoch - src.epoch_s};
            }
        } else {
            // The first distance, or another source's own count, ahead or
            // behind: the distance goes on from the record's value (which
            // the synthetic source may have moved meanwhile), and the bound
            // from where it stood.
            d.odo_distance_prev_m = d.odo_distance_m;
            if (!src.known) src.floor_m = d.odo_distance_m - top_speed_m_per_s() * epoch;
        }
        src.known = true;
        src.distance_m = o.distance_m;
        src.itow_ms = o.itow;
        src.epoch_s = epoch;
        src.floor_m = std::min(src.floor_m, d.odo_distance_m - top_speed_m_per_s() * epoch);
        d.odo_distance_std_m = static_cast<float>(o.distance_std_m);
        if (taken) gps_last_ublox_odo_tm = odometer_now();
        if (first_resets && !first_odo_done) {
            first_odo_done = true;
            first = true;
            reset_odometer_locked();
        }
    }
    if (first) log_info("Successful GPS Odometer parse read");
    log_odo_news(news);
    return true;
}

void log_short_message(const char* name, const ubx_message_t* msg) {
    log_ignored("GPS %s message of %d bytes is too short, ignored", name, static_cast<int>(msg->length));
}

// The receiver's clock for its messages: when the GPS thread takes them, on
// the clock the replay paces by, so the odometer's bound runs on one clock
// through a change of source.
double source_clock_now() { return timespec_to_double(monotonic_now()); }

void update_rates(int second) {
    if (second == rate_second) return;
    navpvt_freq.store(static_cast<float>(navpvt_count.exchange(0)));
    hnrpvt_freq.store(static_cast<float>(hnrpvt_count.exchange(0)));
    navodo_freq.store(static_cast<float>(navodo_count.exchange(0)));
    rate_second = second;
}

}  // namespace

// ---- records -----------------------------------------------------------------

void gps_reset_records() {
    std::lock_guard<std::mutex> lock(data_mutex);
    current_gps_data = gps_data_t{};
    ground_speed_now.store(0.0f, std::memory_order_relaxed);
    current_sat_data = gps_sat_data_t{};
    gps_data_info = gps_msg_counters_t{};
    current_gps_data.odo_direction = 1;
    current_gps_data.odo_direction_at_reset = 1;
    esf_status_valid = false;
    first_odo_done = false;
    odo_source = odo_source_t{};
    gps_receiver_watch_rearm();
    gps_last_ublox_odo_tm = odometer_now();
    hnr_is_available.store(0);
    clock_set_.store(0);
    odometer_source_changed.store(0);
    navpvt_count = 0;
    hnrpvt_count = 0;
    navodo_count = 0;
    rate_second = -1;
    {
        std::lock_guard<std::mutex> ignored(ignored_mutex);
        ignored_next_log_ms = 0;
        ignored_unreported = 0;
    }
    ignored_messages.store(0);
}

gps_data_t get_current_gps_data() {
    std::lock_guard<std::mutex> lock(data_mutex);
    return current_gps_data;
}

float gps_ground_speed_now() { return ground_speed_now.load(std::memory_order_relaxed); }

gps_sat_data_t gps_get_sat_data() {
    std::lock_guard<std::mutex> lock(data_mutex);
    return current_sat_data;
}

gps_msg_counters_t gps_get_msg_counters() {
    std::lock_guard<std::mutex> lock(data_mutex);
    return gps_data_info;
}

int gps_get_esf_status(ubx_message_t* out) {
    std::lock_guard<std::mutex> lock(data_mutex);
    if (!esf_status_valid) return 0;
    memcpy(out, &esf_status, sizeof esf_status);
    return 1;
}

float gps_get_navpvt_freq() { return navpvt_freq.load(); }
float gps_get_hnrpvt_freq() { return hnrpvt_freq.load(); }
float gps_get_navodo_freq() { return navodo_freq.load(); }
int gps_get_ms_since_navodo() { return gps_ms_since_navodo.load(); }
uint32_t gps_get_ignored_messages() { return ignored_messages.load(); }

// ---- the receiver's silence ------------------------------------------------------

namespace {
// Stepped by the GPS thread; re-armed also by a reset of the records.
std::atomic<int64_t> watch_last_ms{0};
std::atomic<bool> watch_heard{false};
std::atomic<int> watch_lost{0};
}  // namespace

void gps_receiver_watch_rearm() {
    watch_heard.store(false);
    watch_lost.store(0);
}

void gps_receiver_watch(bool message, bool configuring, int64_t now_ms) {
    if (message || configuring) {
        if (message && watch_lost.exchange(0) != 0) {
            log_info("GPS receiver speaks again");
            set_sys_message("GPS Receiver Connection OK", SYS_MSG_INFO);
        }
        if (message) watch_heard.store(true);
        watch_last_ms.store(now_ms);
        return;
    }
    const int64_t last = watch_last_ms.load();
    if (!watch_heard.load() || watch_lost.load() != 0 || now_ms - last < kReceiverSilentMs) return;
    watch_lost.store(1);
    log_infof("GPS receiver silent for %lld ms, its fix is dropped", static_cast<long long>(now_ms - last));
    set_sys_message("Lost GPS Receiver Connection", SYS_MSG_WARNING);
    std::lock_guard<std::mutex> lock(data_mutex);
    current_gps_data.pvt_fix = GPS_FIX_NONE;
}

int gps_receiver_lost() { return watch_lost.load(); }

void gps_set_receiver_ready(int ready) {
    std::lock_guard<std::mutex> lock(data_mutex);
    current_gps_data.receiver_ready = ready;
}
void gps_clear_hnr_available() { hnr_is_available.store(0); }
int gps_hnr_available() { return hnr_is_available.load(); }

// ---- parsers -------------------------------------------------------------------

void gps_parse_NAVPVT(const ubx_message_t* msg) {
    if (msg == nullptr) return;
    ubx_pvt_t p;
    if (!ubx_decode_nav_pvt(msg, &p)) {
        if (MsgIsInfo(msg, ubx_nav_pvt_info)) log_short_message("NAV-PVT", msg);
        return;
    }
    if (!pvt_usable("NAV-PVT", p)) return;
    bool set_clock = false;
    {
        std::lock_guard<std::mutex> lock(data_mutex);
        current_gps_data.satellites_used = p.num_sv;
        gps_data_info.navpvt += 1;
        if (hnr_is_available.load() == 0) set_clock = take_pvt_locked(p);
    }
    if (set_clock) {
        set_beagletime();
        clock_set_.store(1);
    }
}

void gps_parse_HNRPVT(const ubx_message_t* msg) {
    if (msg == nullptr) return;
    ubx_pvt_t p;
    if (!ubx_decode_hnr_pvt(msg, &p)) {
        if (MsgIsInfo(msg, ubx_hnr_pvt_info)) log_short_message("HNR-PVT", msg);
        return;
    }
    if (!pvt_usable("HNR-PVT", p)) return;
    bool switched = false;
    if (is_fix(p.fix_type) && gps_get_deadreckoning() == 0 && hnr_is_available.load() == 0) {
        hnr_is_available.store(1);
        switched = true;
    }
    if (switched) log_info("GPS Switching to High Navigation Rate Sentence.");
    bool set_clock = false;
    {
        std::lock_guard<std::mutex> lock(data_mutex);
        gps_data_info.hnrpvt += 1;
        set_clock = take_pvt_locked(p);
    }
    if (set_clock) {
        set_beagletime();
        clock_set_.store(1);
    }
}

void gps_parse_NAVSAT(const ubx_message_t* msg) {
    if (msg == nullptr) return;
    static thread_local ubx_nav_sat_t s;
    if (!ubx_decode_nav_sat(msg, &s)) {
        if (MsgIsInfo(msg, ubx_nav_sat_info)) log_short_message("NAV-SAT", msg);
        return;
    }
    std::lock_guard<std::mutex> lock(data_mutex);
    gps_data_info.sat += 1;
    gps_sat_data_t& d = current_sat_data;
    d.itow = s.itow;
    d.version = s.version;
    d.num_svs = s.num_present;
    for (int i = 0; i < s.num_present; ++i) {
        const ubx_sat_info_t& in = s.sv[i];
        gps_sv_info_t& sv = d.sv[i];
        sv.gnss_id = in.gnss_id;
        sv.sv_id = in.sv_id;
        sv.cno = in.cno;
        sv.elev = in.elev;
        sv.azim = static_cast<uint16_t>(in.azim);
        sv.flags = in.flags;
    }
}

void gps_parse_NAVODO(const ubx_message_t* msg) {
    if (msg == nullptr) return;
    if (!take_odo(msg, false, gps_msg_time_t{source_clock_now()}) && MsgIsInfo(msg, ubx_nav_odo_info))
        log_short_message("NAV-ODO", msg);
}

void gps_parse_ESFSTATUS(const ubx_message_t* msg) {
    if (msg == nullptr) return;
    ubx_esf_status_t e;
    if (!ubx_decode_esf_status(msg, &e)) {
        if (MsgIsInfo(msg, ubx_esf_status_info)) log_short_message("ESF-STATUS", msg);
        return;
    }
    std::lock_guard<std::mutex> lock(data_mutex);
    gps_data_info.esf += 1;
    current_gps_data.esf_version = e.version;
    current_gps_data.esf_fusion_mode = e.fusion_mode;
    current_gps_data.esf_num_sensors = e.num_sens;
    memcpy(&esf_status, msg, sizeof esf_status);
    esf_status_valid = true;
}

void gps_process_message(const ubx_message_t* msg) { gps_process_message(msg, source_clock_now()); }

void gps_process_message(const ubx_message_t* msg, double taken_s) {
    gps_process_message(msg, gps_msg_time_t{taken_s});
}

void gps_process_message(const ubx_message_t* msg, const gps_msg_time_t& when) {
    if (msg == nullptr) return;
    if (gps_get_recording() && gps_get_simulate_mode() == 0)
        gps_record_simulation_data(gps_get_recording_filename().c_str(), msg);
    {
        std::lock_guard<std::mutex> lock(data_mutex);
        gps_data_info.loop += 1;
    }
    if (MsgIsInfo(msg, ubx_hnr_pvt_info)) {
        ++hnrpvt_count;
        gps_parse_HNRPVT(msg);
    } else if (MsgIsInfo(msg, ubx_nav_pvt_info)) {
        ++navpvt_count;
        gps_parse_NAVPVT(msg);
    } else if (MsgIsInfo(msg, ubx_nav_odo_info)) {
        if (take_odo(msg, true, when)) ++navodo_count;
        else log_short_message("NAV-ODO", msg);
    } else if (MsgIsInfo(msg, ubx_esf_status_info)) {
        gps_parse_ESFSTATUS(msg);
    } else if (MsgIsInfo(msg, ubx_nav_sat_info)) {
        gps_parse_NAVSAT(msg);
    }
}

void set_beagletime() {
    gps_data_t d = get_current_gps_data();
    char when[64];
    snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", d.utc_year, d.utc_month, d.utc_day, d.utc_hour,
             d.utc_minute, d.utc_second);
    run_command({"date", "-u", "-s", when});
    log_infof("Setting System UTC Time from GPS to %04d-%02d-%02d %02d:%02d:%02d", d.utc_year, d.utc_month, d.utc_day,
              d.utc_hour, d.utc_minute, d.utc_second);
    notify_camera_clock();
}

void gps_odometer_source_changed() { odometer_source_changed.store(1); }

void gps_synthetic_step() {
    std::lock_guard<std::mutex> lock(data_mutex);
    gps_data_t& d = current_gps_data;
    generate_sythetic_gps_data(&d, &current_sat_data);
    ground_speed_now.store(d.ground_speed, std::memory_order_relaxed);
    if (odometer_source_changed.exchange(0) != 0) {
        // Its own count is re-based: the odometer, and the bound on what the
        // next source's steps may add, go on from where they stood.
        const double rebased = d.odo_distance_m - d.odo_distance_prev_m;
        d.odo_distance_at_reset_m += rebased;
        odo_source.floor_m += rebased;
        d.odo_distance_prev_m = d.odo_distance_m;
    }
    gps_last_ublox_odo_tm = odometer_now();
}

void gps_set_odometer_clock(struct timespec (*now)()) { odometer_clock.store(now); }

int update_clock_from_gps_data(int x) {
    clock_set_.store(0);
    return x;
}

// ---- odometer ------------------------------------------------------------------

float gps_estimate_from(const gps_data_t& d, int32_t ms_since_odo, int capped) {
    const float t = static_cast<float>(ms_since_odo) * 0.001f;
    if (t <= 0.0f) return 0.0f;
    float e = t * d.ground_speed;
    if (capped) {
        const float cap = static_cast<float>(std::fabs(d.odo_distance_m - d.odo_distance_prev_m));
        if (e > cap) e = cap;
    }
    return e;
}

namespace {
// How far the odometer has come since its reset: with the estimate, never
// less than it showed before.
double shown_travel(const gps_data_t& d, int32_t ms_since_odo, int est_on) {
    const double e = est_on ? gps_estimate_from(d, ms_since_odo, 1) : 0.0;
    return std::max(d.odo_shown_travel_m, d.odo_distance_m + e - d.odo_distance_at_reset_m);
}
}  // namespace

double gps_odometer_from(const gps_data_t& d, int32_t ms_since_odo, int est_on) {
    const double travel = shown_travel(d, ms_since_odo, est_on);
    return d.odo_direction_at_reset == 1 ? d.odo_start_at_reset_m + travel : d.odo_start_at_reset_m - travel;
}

namespace {
void snapshot_with_age(gps_data_t* d, int32_t* ms) {
    std::lock_guard<std::mutex> lock(data_mutex);
    *d = current_gps_data;
    *ms = ms_since_odo_locked();
}
}  // namespace

double gps_get_odometer_meters() {
    const int est_on = gps_enable_odo_est.load();
    std::lock_guard<std::mutex> lock(data_mutex);
    gps_data_t& d = current_gps_data;
    const int32_t ms = ms_since_odo_locked();
    d.odo_shown_travel_m = shown_travel(d, ms, est_on);
    return gps_odometer_from(d, ms, est_on);
}

float gps_get_est_meters_since_ublox(int capped) {
    gps_data_t d;
    int32_t ms = 0;
    snapshot_with_age(&d, &ms);
    return gps_estimate_from(d, ms, capped);
}

void gps_reset_stuff_for_new_data_record() {
    std::lock_guard<std::mutex> lock(data_mutex);
    gps_data_t& d = current_gps_data;
    d.fix_samples = 0;
    d.ground_speed_sum = 0.0f;
    d.ground_speed_avg = 0.0f;
    d.h_acc_sum_mm = 0;
    d.h_acc_avg_mm = 0;
}

float gps_update_average_speed() {
    std::lock_guard<std::mutex> lock(data_mutex);
    gps_data_t& d = current_gps_data;
    d.ground_speed_avg = d.fix_samples > 0 ? d.ground_speed_sum / static_cast<float>(d.fix_samples) : 0.0f;
    return d.ground_speed_avg;
}

uint32_t gps_update_average_position_error() {
    std::lock_guard<std::mutex> lock(data_mutex);
    gps_data_t& d = current_gps_data;
    d.h_acc_avg_mm = d.fix_samples > 0 ? d.h_acc_sum_mm / d.fix_samples : 0;
    return d.h_acc_avg_mm;
}

int gps_reset_odometer() {
    std::lock_guard<std::mutex> lock(data_mutex);
    reset_odometer_locked();
    return 0;
}

namespace {

// A start the odometer cannot carry to the metre, or one that is no number,
// is refused.
bool odometer_start_fits(double m) { return std::isfinite(m) && std::fabs(m) < kOdometerStartLimitM; }

// Stores a start the odometer can carry; otherwise logs why `call` refused
// `value` (in the unit of `unit_m`, metres per unit) and keeps the start.
void store_odometer_start(double m, const char* call, double value, double unit_m, const char* unit) {
    if (odometer_start_fits(m)) {
        std::lock_guard<std::mutex> lock(data_mutex);
        current_gps_data.odo_start_m = m;
        return;
    }
    log_infof("%s(%g): refused, the odometer start must be a number below %.3f %s either way; it stays %.3f %s", call,
              value, kOdometerStartLimitM / unit_m, unit, gps_get_odometer_start_m() / unit_m, unit);
    note_value_refused();
}

}  // namespace

uint32_t gps_set_odometer_start_from_user(double value) {
    const uint32_t unit = gps_user_unit_type();
    const double m = convert_distance_user_to_m(value);
    const double unit_m = convert_distance_user_to_m(1.0);
    store_odometer_start(m, "gps_set_odometer_start_from_user", value, unit_m, unit != 0 ? "mi" : "km");
    return unit;
}

void gps_set_odometer_start_m(double m) { store_odometer_start(m, "gps_set_odometer_start_m", m, 1.0, "m"); }

double gps_get_odometer_start_m() {
    std::lock_guard<std::mutex> lock(data_mutex);
    return current_gps_data.odo_start_m;
}

int gps_set_odometer_direction(int dir) {
    {
        std::lock_guard<std::mutex> lock(data_mutex);
        current_gps_data.odo_direction = dir;
    }
    notify_recording_interval();
    return 0;
}

int gps_get_odometer_direction() {
    std::lock_guard<std::mutex> lock(data_mutex);
    return current_gps_data.odo_direction;
}

int gps_set_enable_odo_est(int on) {
    gps_enable_odo_est.store(static_cast<int>(check_range_unsigned_int(static_cast<uint32_t>(on), 0, 1)));
    write_settings();
    return 0;
}

int gps_get_enable_odo_est() { return gps_enable_odo_est.load(); }

namespace {

// Copies the zone of an offset into place; -1 when there is no such zone
// (the system zone, and so the offset, stay as they were).
int apply_timezone_offset(int tz) {
    std::lock_guard<std::mutex> zone_lock(tz_mutex);
    char zone[64];
    if (tz > 0) snprintf(zone, sizeof zone, "/usr/share/zoneinfo/Etc/GMT-%d", tz);
    else if (tz < 0) snprintf(zone, sizeof zone, "/usr/share/zoneinfo/Etc/GMT+%d", -tz);
    else snprintf(zone, sizeof zone, "/usr/share/zoneinfo/Etc/GMT");
    if (run_command({"sudo", "cp", zone, "/etc/localtime"}) != 0) {
        log_infof("GPS time zone %s could not be set, time zone offset stays %d", zone, gps_get_timezone_offset());
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(data_mutex);
        current_gps_data.tz_offset_h = tz;
    }
    write_settings();
    notify_camera_clock();
    return 0;
}

// The offsets a write request asked for (each once, in the order last
// asked): their zone is copied once, when the request has been applied.
thread_local std::vector<int> offsets_asked;

// The zone in force is the last one asked that can be set, as after each
// offset in turn.
void apply_offsets_asked() {
    std::vector<int> asked;
    asked.swap(offsets_asked);
    for (auto it = asked.rbegin(); it != asked.rend(); ++it)
        if (apply_timezone_offset(*it) == 0) return;
}

}  // namespace

int gps_set_timezone_offset(int hours) {
    const int tz = check_range_int(hours, -14, 12);
    if (config_batch_defer(apply_offsets_asked)) {
        std::erase(offsets_asked, tz);
        offsets_asked.push_back(tz);
        return 0;
    }
    apply_timezone_offset(tz);
    return 0;
}

int gps_get_timezone_offset() {
    std::lock_guard<std::mutex> lock(data_mutex);
    return current_gps_data.tz_offset_h;
}

// ---- settings file ---------------------------------------------------------------

int store_gps_configuration() {
    write_settings();
    return 0;
}

int read_gps_configuration() {
    {
        std::lock_guard<std::mutex> lock(data_mutex);
        current_gps_data.tz_offset_h = 0;
    }
    int rc = read_config_file("gps_settings", 39, [](std::string_view key, std::string_view value) {
        if (config_key_matches(key, "GOFF")) {
            std::lock_guard<std::mutex> lock(data_mutex);
            current_gps_data.tz_offset_h = check_range_int(config_to_int(value), -14, 12);
        } else if (config_key_matches(key, "GDRK")) {
            gps_set_deadreckoning(config_to_int(value), 0);
        } else if (config_key_matches(key, "GEST")) {
            gps_enable_odo_est.store(
                static_cast<int>(check_range_unsigned_int(static_cast<uint32_t>(config_to_int(value)), 0, 1)));
        }
    });
    if (rc != 0) write_settings();
    return 0;
}

// ---- thread -----------------------------------------------------------------------

int gps_stop_requested() { return shutitdown.load(); }

// The receiver's actions asked by requests count as ended from now on
// (gps_requests_busy): what waited for them is applied.
void shutdown_gps() {
    shutitdown.store(1);
    hand_over_ended();
}

void gps_clear_stop_for_test() { shutitdown.store(0); }

void* process_gps_messages(void*) {
    srand(static_cast<unsigned>(time(nullptr)));
    gps_reset_records();
    read_gps_configuration();
    gpssim_init();
    {
        std::lock_guard<std::mutex> lock(data_mutex);
        gps_last_ublox_odo_tm = odometer_now();
    }
    log_infof("GPS Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()),
              kernel_tid());

    struct timespec stamp = monotonic_now();
    uint32_t period_us = 10000;
    int64_t next_setup_ms = 0;
    while (shutitdown.load() == 0) {
        // What the receiver was asked to do; the time it takes is no
        // silence of the receiver.
        const bool acted = gps_run_requests() != 0;
        gps_sim_run_requests();
        // The generation first: a switch between the two reads drops what
        // this pass reads.
        const uint32_t generation = gps_source_generation();
        const int source = gps_get_simulate_mode();
        if (source == 1) {
            gps_receiver_watch_rearm();
            const auto held = gps_hold_source();
            if (gps_source_generation() == generation) gps_synthetic_step();
            period_us = 100000;
        } else {
            bool set_up_now = acted;
            if (get_current_gps_data().receiver_ready == 0 && gps_setup_running() == 0 && monotonic_ms() >= next_setup_ms) {
                set_up_now = true;
                gps_initialize();
                // A receiver that did not answer is asked again later, not at
                // once: the reader meanwhile waits for it with a time-out.
                if (get_current_gps_data().receiver_ready == 0) next_setup_ms = monotonic_ms() + kSetupRetryMs;
            }
            if (gps_is_configuring() == 0 && shutitdown.load() == 0) {
                const ubx_message_t* msg = source == 2 ? SIMReadNextUbx() : COMReadNextUbx();
                if (msg != nullptr) {
                    const auto held = gps_hold_source();
                    if (gps_source_generation() == generation)
                        gps_process_message(msg, source == 2 ? gps_msg_time_t{gps_sim_message_taken_s(), true}
                                                             : gps_msg_time_t{source_clock_now(), false});
                }
                if (source == 0) gps_receiver_watch(msg != nullptr, set_up_now, monotonic_ms());
                else gps_receiver_watch_rearm();
            } else if (source == 0) {
                gps_receiver_watch(false, true, monotonic_ms());
            }
            int second;
            {
                std::lock_guard<std::mutex> lock(data_mutex);
                gps_ms_since_navodo.store(ms_since_odo_locked());
                second = current_gps_data.utc_second;
            }
            update_rates(second);
            period_us = 1000;
        }
        stamp = monotonic_now();
        wait_period(&stamp, period_us);
    }
    log_info("GPS Thread Stopped");
    return nullptr;
}
