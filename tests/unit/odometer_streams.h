// Random NAV-ODO streams for the odometer's property tests, with the true
// road beside them: drives at 0 to 90 m/s, silences, batches read late with
// losses, the receiver's count jumping back and forward or wrapping at 2^32,
// a receiver's time of week that wraps at the week's end, runs ahead, jumps,
// freezes or runs slow (then steps to the truth, at times with a jump of
// the count), and replays whose stamps do the same.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "positioning/ubx.h"

namespace odo_streams {

constexpr double kTopMPerS = 90.0;
constexpr double kSlackM = 3.0;
// The longest late read the odometer credits, as the README states it: a
// receiver's message stands for no time more than this before it was read.
constexpr double kLateS = 5.0;
constexpr int64_t kWeekMs = 604800000;
constexpr double kEpochS = 0.2;  // the receiver's NAV-ODO rate, 5 Hz

struct sent_t {
    double epoch_s;      // when its distance was true, real time
    double taken_s;      // when the daemon takes it (a replay: lets it go)
    double stamp_s;      // a replay's recorded stamp
    uint32_t itow_ms;
    uint32_t distance_m;
    bool true_time;      // its time of week (a replay: its stamp) tells its epoch
    double road_m;       // the road driven at its epoch
    double speed_m_s;    // the true speed then
};

enum lie_t { kAhead, kJump, kFrozen, kSlow, kLies };

struct stream_t {
    bool replay = false;
    bool clocks_lie = false;   // a time of week or stamp that lies somewhere
    std::vector<sent_t> msgs;
    // The road the odometer may lose to the stream's events (a re-based jump
    // loses the one step it came with, a replay the road of a silence longer
    // than its wait, a receiver's time of week that freezes at most the road
    // of kLateS, one at half pace twice that); a replay whose stamps lie may
    // lose any.
    double loss_allowed_m = 2.0;
    // The road the odometer may gain that was never driven: a jump of the
    // count small enough for the real time that passed.
    double gain_allowed_m = 1.0;
    int events = 0;
    int lies[kLies] = {};
    int lies_standing = 0;   // frozen or slow while the vehicle stands
    int big_jumps = 0;       // of those, the count jumping beyond what real time allows
};

// A receiver's navigation message (class 0x01) of `id` and `length` with
// an empty payload.
inline ubx_message_t nav_message(uint8_t id, int32_t length) {
    ubx_message_t m{};
    m.sync1 = 0xB5;
    m.sync2 = 0x62;
    m.msg_class = 0x01;
    m.msg_id = id;
    m.length = length;
    return m;
}

inline void put4(ubx_message_t& m, int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) m.payload[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The receiver's NAV-ODO message with its distance in m and its time of week.
inline ubx_message_t nav_odo(uint32_t distance_m, uint32_t itow_ms) {
    ubx_message_t m = nav_message(0x09, 20);
    put4(m, 4, itow_ms);
    put4(m, 8, distance_m);
    return m;
}

// The receiver's NAV-PVT: a 3D fix on a valid date (not marked valid, so no
// clock is set from it) at `speed_mm_s`, its time of week `itow_ms`.
inline ubx_message_t nav_pvt(int32_t speed_mm_s, uint32_t itow_ms) {
    ubx_message_t m = nav_message(0x07, 92);
    put4(m, 0, itow_ms);
    m.payload[4] = 2024 & 0xFF;
    m.payload[5] = 2024 >> 8;
    m.payload[6] = 5;    // May
    m.payload[7] = 1;
    m.payload[8] = 10;   // 10:00:00
    m.payload[20] = 3;   // 3D fix
    m.payload[21] = 0x01;
    m.payload[23] = 12;
    put4(m, 24, static_cast<uint32_t>(-1226000000));
    put4(m, 28, 455000000);
    put4(m, 60, static_cast<uint32_t>(speed_mm_s));
    return m;
}

class generator_t {
public:
    explicit generator_t(uint64_t seed) : rng_(seed) {}

    stream_t make(bool replay) {
        stream_t s;
        s.replay = replay;
        s.clocks_lie = chance(0.4);
        // The receiver's own count: anywhere, or just below its wrap.
        base_ = chance(0.3) ? 0xFFFFFFFFu - static_cast<uint32_t>(uniform(0, 2000)) : static_cast<uint32_t>(rng_());
        epoch_ = 1000.0 + uniform(0, 100);
        // Anywhere in the week, or its end coming within the stream.
        week_ms_ = chance(0.3) ? kWeekMs - std::llround(epoch_ * 1000.0) - static_cast<int64_t>(uniform(1000, 100000))
                               : static_cast<int64_t>(uniform(0, kWeekMs));
        taken_ = epoch_;
        road_ = 0.0;
        speed_ = uniform(0, kTopMPerS);
        stream_ = &s;
        send(0.0);
        const double end = epoch_ + 120.0;
        while (epoch_ < end) {
            ++s.events;
            const double pick = uniform(0, 1);
            if (pick < 0.35) drive(uniform(1, 10));
            else if (pick < 0.5) silence();
            else if (pick < 0.65 && !replay && !s.clocks_lie) late_batch();
            else if (pick < 0.8) jump();
            else if (s.clocks_lie) lie();
            else drive(uniform(1, 5));
        }
        if (replay) pace(s);
        return s;
    }

private:
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
    bool chance(double p) { return uniform(0, 1) < p; }

    // The next epoch, driven at the current speed; sent (taken after
    // `latency`) or not.
    sent_t next_epoch() {
        epoch_ += kEpochS;
        road_ += speed_ * kEpochS;
        sent_t m{};
        m.epoch_s = epoch_;
        m.road_m = road_;
        m.speed_m_s = speed_;
        m.true_time = true;
        m.itow_ms = static_cast<uint32_t>((static_cast<int64_t>(std::llround(epoch_ * 1000.0)) + week_ms_) % kWeekMs);
        m.stamp_s = epoch_;
        m.distance_m = base_ + static_cast<uint32_t>(std::floor(road_));
        return m;
    }
    void push(sent_t m, double latency) {
        taken_ = std::max(taken_, m.epoch_s + latency);
        m.taken_s = taken_;
        stream_->msgs.push_back(m);
    }
    double latency() { return uniform(0, stream_->clocks_lie ? 0.02 : 0.05); }
    void send(double lat) {
        sent_t m = next_epoch();
        push(m, lat);
    }

    void drive(double seconds) {
        speed_ = chance(0.15) ? (chance(0.5) ? 0.0 : kTopMPerS) : uniform(0, kTopMPerS);
        for (double t = 0; t < seconds; t += kEpochS) send(latency());
    }
    // Nothing comes while the vehicle drives on; then messages as before.
    // A replay waits 2 s at most: a longer silence in it is a step no real
    // time explains, lost.
    void silence() {
        const double seconds = uniform(1, 30);
        for (double t = 0; t < seconds; t += kEpochS) next_epoch();
        send(latency());
        stream_->loss_allowed_m += 2.0 + (stream_->replay && seconds > 1.8 ? speed_ * (seconds + 2 * kEpochS) : 0.0);
    }
    // The line holds `held` seconds of messages; the first held one comes
    // out, some or all of the rest are lost, and fresh ones follow at once.
    void late_batch() {
        const double held = uniform(0.5, 5);
        std::vector<sent_t> batch;
        for (double t = 0; t < held; t += kEpochS) batch.push_back(next_epoch());
        const double out = epoch_ + uniform(0, 0.05);
        const double keep = chance(0.5) ? 0.0 : uniform(0, 1);
        for (size_t i = 0; i < batch.size(); ++i)
            if (i == 0 || chance(keep)) push(batch[i], out - batch[i].epoch_s);
        send(latency());
        send(latency());
        stream_->loss_allowed_m += 2.0;
    }
    // The receiver's count jumps, back or forward, with the next message:
    // the odometer loses that one step of road.
    void jump() {
        if (chance(0.5)) base_ -= static_cast<uint32_t>(uniform(1, 4e9));
        else base_ += static_cast<uint32_t>(uniform(100, 4e9));
        send(latency());
        stream_->loss_allowed_m += speed_ * kEpochS + 2.0;
        drive(1);
    }
    static uint32_t itow_plus(uint32_t itow_ms, int64_t ms) {
        return static_cast<uint32_t>(((static_cast<int64_t>(itow_ms) + ms) % kWeekMs + kWeekMs) % kWeekMs);
    }

    // A span of messages whose time of week (a replay: stamp) lies: running
    // ahead a second more each message with the count 80 m further each
    // time, jumping anywhere, frozen at the span's first, or at half pace.
    // A frozen or slow one may come while the vehicle stands, up to a
    // minute, and the truth come back with a jump of the count.
    void lie() {
        const lie_t mode = static_cast<lie_t>(std::min(static_cast<int>(uniform(0, kLies)), kLies - 1));
        ++stream_->lies[mode];
        const bool standing = (mode == kFrozen || mode == kSlow) && chance(0.5);
        if (standing) speed_ = 0.0;
        const int n = static_cast<int>(standing ? uniform(50, 300) : uniform(5, mode == kFrozen ? 100 : 50));
        const double jump_s = uniform(-1e6, 1e6);
        sent_t first{};
        uint32_t extra_m = 0;
        for (int i = 0; i < n; ++i) {
            sent_t m = next_epoch();
            if (i == 0) first = m;
            m.true_time = false;
            switch (mode) {
            case kAhead:
                extra_m += 80;
                m.distance_m += extra_m;
                m.stamp_s += i + 1.0;
                m.itow_ms = itow_plus(m.itow_ms, 1000LL * (i + 1));
                break;
            case kJump:
                m.stamp_s += jump_s;
                m.itow_ms = itow_plus(m.itow_ms, std::llround(jump_s * 1000.0));
                break;
            case kFrozen:
                m.stamp_s = first.stamp_s;
                m.itow_ms = first.itow_ms;
                break;
            default:
                m.stamp_s = first.stamp_s + (m.epoch_s - first.epoch_s) / 2;
                m.itow_ms = itow_plus(first.itow_ms, std::llround((m.epoch_s - first.epoch_s) * 500.0));
                break;
            }
            push(m, latency());
        }
        // The count stays as far ahead as it went: the next message's step
        // back is re-based.
        base_ += extra_m;
        if (mode == kAhead) stream_->loss_allowed_m += n * (speed_ * kEpochS + 1.0) + 2.0;
        else if (mode == kJump) stream_->loss_allowed_m += 2.0;
        // Frozen: the steps of kLateS (and one) are lost before each message
        // is placed kLateS before it was read; at half pace, twice as long.
        else stream_->loss_allowed_m += speed_ * ((mode == kFrozen ? 1 : 2) * kLateS + 2 * kEpochS) + 2.0;
        if (standing) {
            ++stream_->lies_standing;
            // The count jumps as the true time comes back: a jump the real
            // time since the last message read in time allows may be taken.
            const uint32_t jump_m = chance(0.3) ? 0u : static_cast<uint32_t>(uniform(0, 10000));
            base_ += jump_m;
            if (jump_m <= kTopMPerS * (kLateS + 2 * kEpochS) + kSlackM) stream_->gain_allowed_m += jump_m;
            else ++stream_->big_jumps;
        }
        send(latency());
        drive(1);
    }

    // A replay lets each message go at its stamp on the replay's clock,
    // waiting at most 2 s; a stamp long past goes at once.
    static void pace(stream_t& s) {
        double now = s.msgs.front().epoch_s;
        const double offset = now - s.msgs.front().stamp_s;
        for (sent_t& m : s.msgs) {
            double target = m.stamp_s + offset;
            if (target - now > 2.0) target = now + 2.0;
            if (target > now) now = target;
            m.taken_s = now;
            now += 0.001;
        }
    }

    std::mt19937_64 rng_;
    stream_t* stream_ = nullptr;
    uint32_t base_ = 0;
    int64_t week_ms_ = 0;
    double epoch_ = 0.0;
    double taken_ = 0.0;
    double road_ = 0.0;
    double speed_ = 0.0;
};

// What the daemon's odometer showed, against the truth, at one moment.
struct seen_t {
    double real_s;   // the daemon's clock
    double odo_m;
    // The earliest real time its road can stand for: for a receiver the
    // epoch of the last message whose time is true, or kLateS before the
    // last message was read if that is later; for a replay when the last
    // message was let go.
    double stands_for_s;
};

// Over any window the odometer advances at most the top speed times the
// real time since the road it stood for at the window's start (for a
// receiver, at most kLateS before the window), plus the slack (and
// `extra_m`), and it never goes back. Returns what fails, or "".
inline std::string check_windows(const std::vector<seen_t>& seen, double extra_m) {
    double best = -1e300;   // max over earlier moments of top * stands_for - odo
    double last = -1e300;
    char text[200];
    for (size_t j = 0; j < seen.size(); ++j) {
        const seen_t& s = seen[j];
        if (s.odo_m < last) {
            snprintf(text, sizeof text, "went back from %.3f m to %.3f m at %.3f s", last, s.odo_m, s.real_s);
            return text;
        }
        last = s.odo_m;
        best = std::max(best, kTopMPerS * s.stands_for_s - s.odo_m);
        const double over = s.odo_m - kTopMPerS * s.real_s + best - kSlackM - extra_m;
        if (over > 1e-6) {
            snprintf(text, sizeof text, "advanced %.3f m more than the real time allows, at %.3f s (odometer %.3f m)",
                     over, s.real_s, s.odo_m);
            return text;
        }
    }
    return "";
}

}  // namespace odo_streams
