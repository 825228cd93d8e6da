// GPS values for the rest of the system: position, altitude, speed,
// accuracy, satellites and fix as numbers and texts, the conversions between
// metres and the user's units, and the diagnostic texts of the status page.
//
// The diagnostic texts are built in buffers of the calling thread, so the
// status page and the recording sampler never write into each other's text.
// A returned text stays valid until the same thread asks for it again (the
// ESF and estimate texts share one buffer, as before).
#pragma once

#include <cstddef>
#include <cstdint>

#include "positioning/gps.h"

// What the receiver's modules take from the floors above them: the user's
// units (measurement settings), the recording's file description, and the
// recording interval and camera clock, which follow the receiver's
// direction setting and clock. The application hands them in at start-up;
// until then the units read metric, the description empty, and the
// notifications do nothing.
struct gps_hooks_t {
    uint32_t (*unit_type)();                             // 0 metric, 1 English
    const char* (*speed_units)();
    int (*file_description)(char* buf, int size);
    void (*recording_interval_changed)();
    void (*camera_clock_changed)();
};
void set_gps_hooks(const gps_hooks_t& hooks);
const gps_hooks_t& gps_hooks();

// The user's unit type (0 metric, 1 English) and speed unit text.
uint32_t gps_user_unit_type();
const char* gps_user_speed_units();

float gps_get_latitude();
float gps_get_longitude();
float gps_get_altitude();
float get_current_altitude();
float gps_get_currentspeed_m_per_s();
uint32_t gps_get_number_satellites();
gps_fix_type_t gps_get_fix_type();
int gps_clear_data();

int gps_get_formatted_latitude(char* buf, size_t size);
int gps_get_formatted_longitude(char* buf, size_t size);
int gps_get_formatted_altitude(char* buf, size_t size);
int gps_get_formatted_speed(char* buf, size_t size, int bare);
int gps_get_formatted_average_speed(char* buf, size_t size, int bare);
int gps_get_formatted_position_error(char* buf, size_t size, int bare);
int gps_get_formatted_average_position_error(char* buf, size_t size, int bare);
// The fix text for the current source; a fix value without a text gives an
// empty text and 0.
int gps_get_formatted_fix_type(char* buf, size_t size);
// The fix text of a given source and fix value ("" when it has none).
const char* gps_fix_text(int source, uint32_t fix);
// Degrees from 1e-7 degree as the texts show them (single precision).
float gps_degrees_from_e7(int32_t e7);

double convert_distance_m_to_user(double m);
double convert_distance_user_to_m(double value);
// A distance in the user's unit with three decimals (the metre, or the
// thousandth of a mile), worked out in whole thousandths: each one counts
// however far up the odometer's scale.
int gps_format_distance_user(char* buf, size_t size, double m);
float convert_speed_meters_per_sec_to_user(float m_per_s);

uint32_t svinfo_qualityInd(const gps_sv_info_t* sv);
uint32_t svinfo_svUsed(const gps_sv_info_t* sv);
uint32_t svinfo_health(const gps_sv_info_t* sv);
const char* GetLabel4GnssId(uint32_t id);
uint32_t GoodSatCount(const gps_sat_data_t* sats);
const char* svinfo_ToString(const gps_sv_info_t* sv);

const char* get_gps_status_string();
const char* get_gps_dttm_string();
const char* get_gps_nav_string();
const char* get_gps_odo_string();
const char* gps_data_get_info();
const char* get_gps_freq_status_string();
const char* get_gps_est_string();
const char* get_gps_esf_string();
const char* gps_navsat_struct_ToString();
const char* gps_get_string();
// The satellite list of a given record (what gps_navsat_struct_ToString
// shows for the current one).
const char* gps_navsat_to_string(const gps_sat_data_t* sats);
// The sensor text for a given state, version, fusion mode and ESF-STATUS
// message (what get_gps_esf_string shows for the current one).
const char* gps_esf_to_string(int enabled, const gps_data_t& d, const ubx_message_t* esf);
