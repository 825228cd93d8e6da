// The GPS data record, the thread "vrel_gps" that fills it from the receiver,
// the odometer, the system clock set from GPS time, the time-zone offset and
// the settings file gps_settings.
//
// The records are written by the GPS thread (and a few setters) under one
// mutex; other threads read them only as whole copies taken under it, so no
// reader ever sees a half-written position, time or odometer.
#pragma once

#include <cstdint>
#include <ctime>

#include "positioning/ubx.h"

// Fix type as the receiver sends it (fixType / gpsFix), or 9 from the
// synthetic source. 1 to 4 count as a fix.
enum gps_fix_type_t : uint32_t {
    GPS_FIX_NONE = 0,
    GPS_FIX_DR_ONLY = 1,
    GPS_FIX_2D = 2,
    GPS_FIX_3D = 3,
    GPS_FIX_3D_DR = 4,
    GPS_FIX_SYNTHETIC = 9,
};

struct gps_data_t {
    int32_t receiver_ready;
    int32_t utc_hour;
    int32_t utc_minute;
    int32_t utc_second;
    int32_t utc_nanoseconds;
    int32_t utc_day;
    int32_t utc_month;
    int32_t utc_year;
    int32_t latitude_e7;
    int32_t longitude_e7;
    int32_t height_msl_mm;
    float ground_speed;
    float ground_speed_sum;
    float ground_speed_avg;
    uint32_t fix_samples;
    uint32_t h_acc_mm;
    uint32_t h_acc_sum_mm;
    uint32_t h_acc_avg_mm;
    uint32_t satellites_used;
    gps_fix_type_t pvt_fix;
    uint32_t pvt_flags;
    // The receiver's NAV-ODO distance (m), continued from its value where a
    // step of it that no drive explains was re-based (its steps back, jumps,
    // a change of source). The odometer's values are kept in double
    // precision: they count every metre of any distance a vehicle drives.
    double odo_distance_m;
    double odo_distance_at_reset_m;
    // The distance before the last step taken: the estimate (GEST) goes on
    // at most that step past the distance.
    double odo_distance_prev_m;
    // The farthest the odometer has shown itself from its reset, with the
    // estimate: what it shows never goes back from it.
    double odo_shown_travel_m;
    float odo_distance_std_m;
    double odo_start_m;
    double odo_start_at_reset_m;
    int32_t odo_direction;
    int32_t odo_direction_at_reset;
    int32_t tz_offset_h;
    uint32_t esf_version;
    uint32_t esf_fusion_mode;
    uint32_t esf_num_sensors;
};

struct gps_sv_info_t {
    uint32_t gnss_id;
    uint32_t sv_id;
    uint32_t cno;
    int32_t elev;  // degrees, -90..90
    uint32_t azim;
    uint32_t flags;
};
struct gps_sat_data_t {
    uint32_t itow;
    uint32_t version;
    uint32_t num_svs;  // at most 32
    gps_sv_info_t sv[32];
};
static_assert(sizeof(gps_sat_data_t) == 3 * 4 + 32 * 6 * 4, "gps_sat_data_t layout");

struct gps_msg_counters_t {
    uint32_t loop;
    uint32_t navpvt;
    uint32_t hnrpvt;
    uint32_t fix;
    uint32_t odo;
    uint32_t esf;
    uint32_t sat;
};

// ---- thread and life cycle ----------------------------------------------------
void* process_gps_messages(void* arg);  // thread body of "vrel_gps"
void shutdown_gps();
int gps_stop_requested();
int read_gps_configuration();
int store_gps_configuration();

// ---- parsers (null does nothing) ---------------------------------------------------
void gps_parse_NAVPVT(const ubx_message_t* msg);
void gps_parse_HNRPVT(const ubx_message_t* msg);
void gps_parse_NAVSAT(const ubx_message_t* msg);
void gps_parse_NAVODO(const ubx_message_t* msg);
void gps_parse_ESFSTATUS(const ubx_message_t* msg);
// When a message came: `taken_s` on the daemon's monotonic clock
// (CLOCK_MONOTONIC, s), when the GPS thread took it from the receiver, or
// when the replay let it go after its paced wait (a replay's own stamps say
// nothing of real time).
struct gps_msg_time_t {
    double taken_s = 0.0;
    bool replayed = false;
};
// One message as the thread handles it: counted, recorded when raw
// recording is on, and dispatched by class and id. The odometer measures
// its steps by when it came; a bare time is a receiver's message taken
// then, and without one it is taken now.
void gps_process_message(const ubx_message_t* msg, const gps_msg_time_t& when);
void gps_process_message(const ubx_message_t* msg, double taken_s);
void gps_process_message(const ubx_message_t* msg);
void set_beagletime();
int update_clock_from_gps_data(int x);
// The data source changed (receiver, synthetic, replay): the next distance
// from the new source continues the odometer from its value.
void gps_odometer_source_changed();
// One step of the synthetic source into the records (the GPS thread's, every
// 100 ms while it is the source).
void gps_synthetic_step();

// ---- consistent copies of the records --------------------------------------------
gps_data_t get_current_gps_data();
// The ground speed of the current record (m/s), without taking its lock.
float gps_ground_speed_now();
gps_sat_data_t gps_get_sat_data();
gps_msg_counters_t gps_get_msg_counters();
// Copies the last ESF-STATUS message; returns 0 when none came yet.
int gps_get_esf_status(ubx_message_t* out);
float gps_get_navpvt_freq();
float gps_get_hnrpvt_freq();
float gps_get_navodo_freq();
int gps_get_ms_since_navodo();
// Messages not used since thread start: too short for their fields, or PVT
// values no receiver sends (a date or time that does not exist, a position
// beyond +-90 / +-180 degrees, a ground speed below 0 or above 500 km/h).
// A stream of them is logged once every 10 s at most.
uint32_t gps_get_ignored_messages();

// ---- record and odometer ------------------------------------------------------------
// No vehicle that carries the instrument goes faster (324 km/h), and a
// ground speed above it is the receiver's error (the speed itself is
// allowed). Over any span the odometer advances at most this speed times
// the real time that passed, plus kOdometerSlackM (the receiver's whole
// metres and noise), one allowance however often the source changes: a
// NAV-ODO step beyond that is no drive and is not taken.
constexpr float kVehicleTopSpeedMPerS = 90.0f;
constexpr double kOdometerSlackM = 3.0;
// A receiver's message read late stands for its epoch, as far as the
// receiver's time of week says, but never more than this before it was
// read: the longest late read whose drive is credited in full at top speed
// (slower drives longer). So over any window of the daemon's clock the
// odometer advances at most the top speed times (window + this) plus the
// slack, whatever the time of week does, and a time of week that stalls
// loses at most the road of this long.
constexpr double kOdometerLateReadS = 5.0;
void gps_reset_stuff_for_new_data_record();
// The averages since the last per-record reset, also kept in the record
// (ground_speed_avg, h_acc_avg_mm); 0 when there were no fixes.
float gps_update_average_speed();
uint32_t gps_update_average_position_error();
int gps_reset_odometer();
double gps_get_odometer_meters();
float gps_get_est_meters_since_ublox(int capped);
// The odometer of a record `ms_since_odo` milliseconds after its last
// NAV-ODO update, with or without the estimate (what gps_get_odometer_meters
// computes from the live record, which also keeps the farthest shown).
double gps_odometer_from(const gps_data_t& d, int32_t ms_since_odo, int est_on);
float gps_estimate_from(const gps_data_t& d, int32_t ms_since_odo, int capped);
// The odometer's start (taken at the next reset), in the user's distance
// unit or in m; returns the unit type. The odometer is a double-precision
// number of metres: it counts every metre below kOdometerStartLimitM (2^53
// m) either way; a start not below it either way or that is no number is
// refused with a log line, and the start stays.
constexpr double kOdometerStartLimitM = 9007199254740992.0;
uint32_t gps_set_odometer_start_from_user(double value);
void gps_set_odometer_start_m(double m);
double gps_get_odometer_start_m();
int gps_set_odometer_direction(int dir);
int gps_get_odometer_direction();
int gps_set_enable_odo_est(int on);
int gps_get_enable_odo_est();
// GOFF, clamped to -14..12: the zone file of the offset copied into place,
// then the offset stored. Within a write request the copy is made once,
// when the request has been applied (the last offset asked that has a
// zone); an offset without a zone leaves the offset as it was.
int gps_set_timezone_offset(int hours);
int gps_get_timezone_offset();

// ---- the receiver's silence -----------------------------------------------------------
// A receiver that has spoken and then sends nothing for kReceiverSilentMs
// (while no set-up runs) is reported once, "Lost GPS Receiver Connection",
// and its fix reads "No Fix" until it speaks again ("GPS Receiver
// Connection OK"). One step per pass of the GPS thread on the receiver:
// whether the pass read a message, whether a set-up runs or just ran, and
// the monotonic time in ms. Other sources re-arm it without a word.
constexpr int64_t kReceiverSilentMs = 3000;
void gps_receiver_watch(bool message, bool configuring, int64_t now_ms);
void gps_receiver_watch_rearm();
int gps_receiver_lost();

// ---- shared with the UBX link -----------------------------------------------------------
void gps_set_receiver_ready(int ready);
void gps_clear_hnr_available();
int gps_hnr_available();
// Zeroes the records as at thread start (both directions 1).
void gps_reset_records();
