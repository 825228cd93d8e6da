// Calibration against a reference standard, and the flatness correction.
//
// A calibration runs as its own short-lived thread "vrel_cal": it forces the
// measurement into a known configuration, derives a factor per channel from
// one five-second average of the standard under the head, checks the factors
// against a second average and keeps them only when every channel passes.
// Every forced setting gets the user's value back at the end, pass, fail or
// stop, and no settings file holds a forced value.
//
// The flatness correction is the per-sample gain table through which the
// acquisition program evens out the response across the scan: off (unity),
// the stored tables, or measured from a uniform target.
//
// The calibration factors, standard values, date and stored tables live in
// the measurement settings (retro_settings.h); this module computes them.
#pragma once

#include <cstddef>
#include <cstdint>

// Key SCFP: go = 1 with no calibration running marks one busy and starts
// "vrel_cal"; anything else (a second request included) does nothing.
int initialize_calibration(int go);
// 1 while a calibration runs (RCCO requests are dropped then).
int get_calibration_busy();
// Key SCPF: 0 no calibration since start, 1 the last one failed, 2 good.
int get_calibration_OK();
// Key SCQ#: the channel's factor as "%f" when the channel is below the
// channel count (returns the text length); otherwise writes nothing, 0.
int get_formatted_cal_value(char* buf, size_t size, uint32_t channel);

// Key SCFL (set): 0 unity gains, 1 the stored tables, 2 measure the tables
// from a uniform target (blocks about 1.05 s), any other mode only sets the
// mode to 1. Stores the settings when store is 1. One apply at a time, each
// to its end: a call made while another runs follows it.
int build_flatness(int mode, int store);
// The same for the set port, in the order asked, without blocking it: mode
// 2 is measured on a "vrel_cal" worker, and every request made while a
// measurement runs or waits is applied after it, as after a blocking call;
// a measurement asked for is never dropped, and the table it measures is
// the one stored. Requests waiting merge where the end state is the same
// (a measurement, then the last mode asked after it).
int request_flatness(int mode, int store);
// 1 while a worker of request_flatness runs.
int get_flatness_busy();

// The whole calibration run, in the calling thread (the body of "vrel_cal";
// the busy flag must have been set, it is cleared at the end). The settings
// it forces keep the user's values beside them (retro_settings.h): a write
// meanwhile changes the user's value, the file holds the user's values, and
// the end puts them back in force; a good run's factors become the user's,
// except one the user wrote during the run.
void run_calibration();

// Shutdown step: a calibration running ends at its next wait with the
// user's settings in force, posting no result and storing nothing; the
// flatness requests asked before are applied. Afterwards no calibration
// starts and no flatness measurement (each refused with a log line), while
// the modes 0 and 1, which need no worker, are still applied. Returns once
// both are idle (at most 5 s). The end of a calibration and of a flatness
// worker is announced by hand_over_ended (core/common.h).
void shutdown_calibration();
// 1 when request_flatness(mode) or initialize_calibration(go) would be
// refused because the stop has begun: the set port refuses such a request
// whole rather than in part.
int flatness_request_refused(int mode);
int calibration_request_refused(int go);
// 1 while the end of a calibration or of a flatness worker is being
// announced (what was held behind it is being applied).
int calibration_ending();

// The waits of a calibration run and of the flatness measurement go through
// this function (milliseconds); tests put their own in place to run the
// steps on their own clock. Null restores the real sleep.
void set_calibration_sleep(void (*sleep_fn)(long ms));
// Marks a calibration busy as initialize_calibration does, without starting
// the thread; false when one is already running (for tests that call
// run_calibration themselves).
bool claim_calibration();
