// The recording state machine and the sampler "vrel_recording".
//
// A recording writes one record per distance interval of the GPS odometer
// (and per time interval when one is set). The state machine starts,
// pauses, resumes and stops recordings, checks the stick, its free space,
// the scanners and the lasers, switches the lasers and the video recording,
// and writes the records that mark each change. The sampler runs every
// 2 ms: it applies requested state changes, watches the road-condition
// buttons, triggers the interval records and keeps the strip chart.
//
// Transitions, shutdown_data_recording and add_data_point run one at a time
// under the reentrant recording guard. Lock order: usb_mutex, the recording
// guard, data_queue_mutex.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "measurement/retro_statistics.h"
#include "recording/data_files.h"
#include "recording/road_status.h"

enum recording_state_t : int {
    Recording_State_Stopped = 0,
    Recording_State_Paused = 1,
    Recording_State_Active = 2,
    Recording_State_Changing = 3,   // only given to the user interface
};

struct strip_chart_point_t {
    float odometer;   // user distance units
    float left;       // calibrated mean retro value, channel 0, stripe 0
    float right;      // channel 0, stripe 1
};
constexpr int kStripChartPoints = 450;

void request_data_recording_state(int state);   // key RCCO (set)
void set_data_recording_state(int state);       // one transition at once
int get_data_recording_state();
int get_data_recording_state_for_UI();          // key RCCO (get)
int shutdown_data_recording();
void* data_record(void* arg);                    // thread body of "vrel_recording"

void pushStripChartDataPoint();
void clearStripChartDataPoints();
// The points, newest first (key RSCD), copied whole.
std::vector<strip_chart_point_t> get_strip_chart_points();
const char* get_strip_chart_info();

const char* data_point_toString(int type);
const char* recording_state_toString(int state);
int exists_active_auto_paused_road_conditions();
void save_road_condition_start_time(unsigned i);
void auto_off_momentary_road_condition(unsigned i);
void set_requested_recording_state_based_on_autopause(unsigned i);

// The reentrant recording guard.
std::recursive_mutex& recording_guard();

// The due point, the distance trigger's reference and the moment a button
// was last switched on (raw monotonic clock), for the data files.
double get_next_odometer_m_to_write();
void set_next_odometer_m_to_write(double m);
void set_last_odometer_m_written(double m);
double get_last_odometer_m_written();
struct timespec get_momentary_button_turn_on_time(unsigned i);

// One cycle of the sampler at the given time stamp, without its wait.
void data_record_cycle(const struct timespec& now);

// ---- what the recording takes from the rest of the instrument --------------
// Bound to the owners by default; tests put their own values in place.
struct recording_inputs_t {
    double (*odometer_m)();               // GPS odometer, m
    double (*odometer_start_m)();         // the odometer's start value, m
    int (*reset_odometer)();              // latches the odometer at a start
    float (*speed_m_per_s)();             // ground speed
    int (*usb_connected)();
    int (*check_usb)();                   // the stick check, run at once
    float (*usb_free_mb)();
    int (*scanners_operating_ok)();
    int (*lasers_ok)();
    uint32_t (*simulate_mode)();          // measurement data simulated when not 0
    void (*lasers_on_off)(int on);
    void (*video_recording)(int on);
    struct timespec (*raw_now)();         // elapsed-time clock
    void (*local_time)(struct tm* out);   // local date and time of the records
    float (*temperature_user)();          // outside temperature; NaN: not measured
    float (*humidity_percent)();          // relative humidity; NaN: not measured
};
recording_inputs_t default_recording_inputs();
const recording_inputs_t& recording_inputs();
void set_recording_inputs(const recording_inputs_t& inputs);
// What the measurement below takes from the recording (the application
// hands it in at start-up): the state, the requests, the records and the
// stripe type.
measurement_recording_hooks_t recording_hooks_for_measurement();
// Back to the start of the process: Stopped, no request, no files, empty chart.
void reset_data_recording_for_test();
