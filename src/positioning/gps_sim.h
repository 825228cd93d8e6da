// The GPS source: the receiver (0), synthetic data every 100 ms (1) or the
// replay of a raw recording (2); the raw recording of the receiver's
// messages; and the settings file gpssim_settings.
//
// Raw recording file (.ubx): one record per message received, nothing
// between them: the frame as received (0xB5 0x62, class, id, length LE,
// payload, CK_A, CK_B), then the seconds and nanoseconds of the raw
// monotonic clock when it was written (two signed 32-bit LE words). The
// stamps only matter as differences within one file.
//
// Threads: the source and the replay file change under one lock, which the
// replay reader (GPS thread) takes only to find the open file: it searches,
// reads and waits without it, so a switch never waits for the reader. The
// other values are single words read without a lock; the names are handed
// out as copies.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "positioning/gps.h"
#include "positioning/ubx.h"

enum gps_simulate_mode_t : int {
    GPS_SOURCE_RECEIVER = 0,
    GPS_SOURCE_SYNTHETIC = 1,
    GPS_SOURCE_REPLAY = 2,
};

// Where raw recordings are written and replays are read.
constexpr const char* kGpsSimFolder = "/home/debian/USB_Storage/Vantorel_Log";
// Longest replay name: its settings line ("GSFN <name>\n") must stay within
// the 199 characters the reader takes.
constexpr size_t kGpsSimFilenameMax = 193;

// ---- source (key SSGP) -----------------------------------------------------
// Switches the source (0 runs the receiver set-up, 2 opens the named replay
// file or keeps the open one; a failed open keeps the source); store != 0
// rewrites gpssim_settings. Every call makes the next fix set the clock.
// A switch to replay that must open its file only records the request
// (with the name of this moment): the GPS thread opens the file at its next
// pass (gps_sim_run_requests), and a later request overtakes it. The store
// is made at once, with the source that switch leaves; a file that does not
// open then has the source that stayed stored by the GPS thread.
void gps_set_simulate_mode(int mode, int store);
int gps_get_simulate_mode();
// The GPS thread's step: runs the switch to replay asked for since its last
// pass (the file's open; the settings file again when they were stored
// with it and it did not open).
void gps_sim_run_requests();

// Every source request starts a new generation of the source. The GPS
// thread notes the generation before it reads a message and takes the
// message only while it holds the source and the generation is unchanged,
// so nothing read under one source (its time could set the clock) is taken
// after a switch; a switch waits at most for one message being taken.
uint32_t gps_source_generation();
std::unique_lock<std::mutex> gps_hold_source();

// ---- replay file name (key GSFN) -------------------------------------------
// A plain name without folder and ".ubx": no '/', no "..", no blank or
// control character, at most kGpsSimFilenameMax characters; anything else
// is refused with a log line and nothing changes (returns -1). The open
// replay file is kept; the name applies at the next switch to replay.
int gps_set_sim_filename(const char* name, int store);
std::string gps_get_sim_filename();
// The replay path of a name: "<folder>/<name>.ubx".
std::string gps_sim_replay_path(const std::string& name);

// ---- synthetic source (keys GCNT, GSED; not stored) -------------------------
void gps_set_simulate_count(int n);
int gps_get_simulate_count();
void gps_set_simulate_speed_base_m_per_s(float v);
float gps_get_simulate_speed_base_m_per_s();
// One synthetic step into the records (the caller holds the GPS records'
// lock).
void generate_sythetic_gps_data(gps_data_t* data, gps_sat_data_t* sats);

// ---- raw recording (key GRDT; not stored) ----------------------------------
// on != 0 names a new file from the file description and the local date and
// time of this moment; 0 switches recording off.
int gps_set_recording(int on);
int gps_get_recording();
// The file of the recording switched on last (empty before any).
std::string gps_get_recording_filename();
// Appends one record to the file (instrument path); 1 when written, 0 when
// the file cannot be opened (no stick, no log folder).
int gps_record_simulation_data(const char* path, const ubx_message_t* msg);

// ---- replay reader ---------------------------------------------------------
// The next replayed message with a good checksum, after waiting until its
// recorded time (at most 2 s); null at the end of the file (rewound), for a
// bad checksum, when no replay file is open, when the source changed during
// the wait, or when the search for the next frame read one block (64 KB)
// without finding it (the thread calls again after its pause). 1 MB without
// a good frame counts as the end of the file; a file that gave no good frame
// at all is given up (log line, system message "GPS Replay File Holds No
// Valid Data", the receiver the source again) instead of rewound.
const ubx_message_t* SIMReadNextUbx();
// When the message SIMReadNextUbx returned last was let go, after its paced
// wait, on the replay's clock (s): the real time the replay took between
// its messages.
double gps_sim_message_taken_s();

// ---- settings file gpssim_settings ----------------------------------------
int gpssim_init();
int read_gpssim_configuration();
int store_gpssim_configuration();

// ---- for tests --------------------------------------------------------------
// The replay's clock: seconds now, and a sleep until an absolute time in
// those seconds. Null restores CLOCK_MONOTONIC and its absolute sleep.
void gps_sim_set_clock(double (*now)(), void (*sleep_until)(double));
// Back to the start of the process: receiver, no file, empty name, no
// recording, counters at their start values.
void gps_sim_reset_for_test();
