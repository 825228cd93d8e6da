// Recording settings: the recording interval (user distance units, signed
// by the odometer's counting direction) and the strip-chart step derived
// from it, the time interval, the CSV delimiter, the records per file, the
// KML, shape-file and RPM switches, the KML image link, and the record and
// file descriptions. All but the two descriptions are kept in the settings
// file data_recording_settings.
//
// Words are read by the sampler every 2 ms without a lock; texts are copied
// out under a short lock of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Longest file description: it begins every data, RPM, raw GPS and video
// file name, which must stay below the stick's 255-character limit.
constexpr size_t kFileDescriptionMax = 100;
// Longest record description and image link.
constexpr size_t kRecordDescriptionMax = 255;
constexpr size_t kImageLinkMax = 255;

// ---- recording interval (RDSI) --------------------------------------------
// value in user distance units (km or mi): its absolute value is clamped to
// 0.001..10, at least 1.0 m; the sign follows the odometer direction. The
// file is written when store != 0. Returns 0.
int set_data_save_interval_from_user(int store, float value);
// "%1.3f" of the interval in the user distance units current when it was set.
std::string get_data_save_interval_user_string();
// The signed interval in metres (negative while the odometer counts down).
float get_data_save_interval_m();
// 0.1 x the signed interval, at least 0.1 m.
float get_strip_chart_update_meters();
// Re-applies the odometer direction to the interval and the strip-chart
// step (no log, no file write); returns the direction.
int data_update_interval();

// ---- time interval (RDST), seconds, 0 = off --------------------------------
int set_data_save_maxtime(int seconds);
int get_data_save_maxtime();

// ---- CSV delimiter (SDUD) -------------------------------------------------
// The first character of the text becomes the delimiter. A missing text is
// ignored; an empty text, or a character that can occur inside a field
// (a digit, a letter, '.', '-', '+', ':', '_', a blank, a quote, anything
// that is not printable ASCII) is refused with a log line. Returns 0, or -1
// when refused.
int set_data_file_delimiter(const char* text);
std::string get_data_file_delimiter();

// ---- records per file (SDMX), at least 8 -----------------------------------
int set_data_file_max_records(int records);
uint32_t get_data_file_max_records();

// ---- output switches (SKML, SSHP, SRPM), 0 or 1 ----------------------------
int set_data_kml_enable(int on);
int get_data_kml_enable();
int set_data_shp_enable(int on);
int get_data_shp_enable();
int set_data_rpm_enable(int on);
int get_data_rpm_enable();

// ---- KML image link (SKIL) ------------------------------------------------
// One word of at most 255 characters, without blanks or control characters
// (it is stored as one value word of the settings file); anything else is
// refused with a log line. Returns 0, or -1 when refused.
int set_kml_image_link(const char* text);
std::string get_kml_image_link();
const char* get_default_kml_image_link();

// ---- record description (RDSC), not stored --------------------------------
// At most 255 characters without control characters; refused otherwise.
// Returns 0, or -1 when refused (nothing changes then).
int set_record_description(const char* text);
// Copies at most 255 characters, never more than size - 1, and a NUL;
// returns the number copied.
int get_record_description(char* buf, int size);

// ---- file description (RDSF), not stored ----------------------------------
// A plain name: no '/', no "..", no control characters, none of the
// characters the stick's file system refuses (" * : < > ? \ |), at most
// kFileDescriptionMax characters. Anything else is refused with a log line
// naming the reason, and nothing changes. Returns 0, or -1 when refused.
int set_file_description(const char* text);
int get_file_description(char* buf, int size);
// Why a text is not a plain file description, or null when it is one.
const char* file_description_problem(const char* text);

// ---- the settings file ----------------------------------------------------
// Writes data_recording_settings whole; returns 0, or -1 (logged).
int store_data_recording_settings();
// Defaults, then the file (written with the values in force when it cannot
// be read); resets both descriptions. Returns 0.
int read_data_recording_settings();

// ---- diagnostics ----------------------------------------------------------
// The status page's line on the next record: "fabs(interval) <= distance
// since the last record <== fabs(odometer - odometer of the last record)",
// all in user distance units.
std::string get_data_recording_info();
