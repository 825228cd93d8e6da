// Replay files made from plain UBX captures (a receiver's byte stream, text
// lines and damaged frames allowed in between), as tools/ubx-to-replay
// makes them: every checked frame as it was, followed by an 8-byte stamp
// (seconds and nanoseconds, signed 32-bit little-endian each), the layout
// of a raw recording (gps_sim.h).
//
// By default the stamps are the capture's own time, so a replay plays at
// the pace the capture was made: a frame that carries its epoch's GPS time
// of week (NAV-PVT, NAV-ODO, NAV-SAT, NAV-TIMEGPS, HNR-PVT and the other
// timed navigation messages) is stamped at it, any other frame at the time
// of the latest epoch before it (the frames before the first timed one at
// the first's). The time of week may wrap at the week's end. A frame of an
// epoch up to 1 s before the latest keeps the latest's stamp, so stamps
// never go back; a step back by more, or on by more than kCaptureLongestGapS
// (a capture cut and joined), is a new start of the capture's clock: the
// stamps go on from where they were. A capture without any time of week,
// or a fixed step asked for, is stamped a fixed step apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr double kCaptureLongestGapS = 600.0;
constexpr double kCaptureDefaultStepMs = 10.0;

struct capture_stamping_t {
    double start_s = 1000.0;     // the first frame's stamp
    double step_ms = -1.0;       // 0 or more: a fixed step instead of the capture's time
    double end_pause_ms = -1.0;  // 0 or more: the last frame this long after the one before
};

struct capture_replay_t {
    std::vector<uint8_t> bytes;  // the replay file
    size_t frames = 0;
    uint32_t bad_checksum = 0;   // frames dropped
    uint32_t oversize = 0;
    bool own_time = false;       // stamped at the capture's time (else a fixed step)
    double step_ms = 0.0;        // the fixed step used
    int breaks = 0;              // steps of the capture's time taken as a new start
    double span_s = 0.0;         // from the first stamp to the last
};

capture_replay_t capture_to_replay(const uint8_t* data, size_t size, const capture_stamping_t& how);
