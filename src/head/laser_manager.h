// The lasers' controllers: one per channel, all on serial port 0 behind a
// two-line multiplexer on GPIO outputs. The thread "vrel_laser_mng" polls
// each controller's diode temperature, output power and status once per
// pass, sends the user's power requests and turns status and fault words
// into system messages. Switching the lasers on and off is the recording
// state machine's business (through the PRU control word), not this module's.
//
// A reading of -99.0 means the controller did not answer. A controller that
// does not answer two passes in a row is reported once and counts as not OK
// until it answers (one lost reply is not yet a silent controller).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr float kLaserNoAnswer = -99.0f;
constexpr size_t kLaserReplyBytes = 256;

// Thread body of "vrel_laser_mng": laser_management_init, then passes a
// second apart until shutdown_laser_management.
void* laser_management(void* arg);
// Sets the stop flag; the thread ends after its current pass and sleep.
void shutdown_laser_management();

// The thread's steps, callable one at a time: the start (logs the start
// line, clears the kept values, requests and latches) and one pass over
// every channel below the count (without the sleep).
void laser_management_init();
void laser_management_pass();

// Key SLP# (set): stores a request for a channel below the count; ignored
// otherwise. Not clamped here: the request is clamped to 1..150 mW when sent.
int set_laser_power(uint32_t ch, int32_t mw);
// Key SLP# (get): the power read back from the controller, mW; a channel at
// or above the count reads channel 0.
float get_laser_power(uint32_t ch);
// Key SLT#: the last diode temperature read, deg C; 0.0 for a channel at or
// above the count.
float get_laser_temperature(uint32_t ch);
// 1 when every channel below the count answers and its last status word has
// neither the laser fault bit (0) nor the hardware fault bit (5); else 0.
int get_lasers_OK();

// Sends a power setting (clamped to 1..150 mW); nothing for a channel at or
// above the count.
int write_laser_power(uint32_t ch, int32_t mw);

// One query transaction each; a channel at or above the count asks channel 0.
// Without an answer: 0 for the status and fault words, -99.0 for the rest.
int32_t querry_status(uint32_t ch);
int32_t querry_fault(uint32_t ch);
float querry_laser_temperature(uint32_t ch);
float querry_laser_temp_limit_low(uint32_t ch);
float querry_laser_temp_limit_high(uint32_t ch);
float querry_laser_power(uint32_t ch);   // mW

// The line's parts, for a caller that runs its own exchange: take the line
// and select a channel; read one reply into a buffer of kLaserReplyBytes
// (terminated, cut at "OK"; returns the bytes read, or -1); deselect and
// release the line.
int set_laser_comm(uint32_t ch);
int read_laser_response(char* buf);
int free_serial_port();

// Cuts a reply at its first "OK" (within the first n bytes) and terminates
// it; returns the length of the text that is left.
size_t laser_reply_cut_at_ok(char* buf, size_t n);
