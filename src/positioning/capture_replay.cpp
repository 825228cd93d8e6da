/*
 * Turns a raw UBX byte capture into a replay file. The framer pulls checked frames out of the
 * stream, and each is re-encoded with 8 spare bytes at the end to hold its stamp. Stamps come
 * either from the capture's own GPS time of week, advanced only by plausible forward steps, or
 * from a fixed step per frame. An optional end pause and the start time are applied last. The
 * result also carries the framer's drop counts and the span of the stamps.
 */
#include "positioning/capture_replay.h"

#include <cmath>

#include "positioning/ubx.h"

namespace {

constexpr int64_t kWeekMs = 604800000;
constexpr int64_t kEarlierEpochMs = 1000;  // an earlier epoch's frame, not a step back

// The messages that carry their epoch's GPS time of week (ms, U4): where,
// and the payload they have at least.
struct timed_t {
    uint8_t msg_class, msg_id;
    int offset;
    int min_length;
};
// offset is where the U4 time of week sits in the payload; min_length keeps those 4 bytes inside
// it.
constexpr timed_t kTimed[] = {
    {0x01, 0x01, 0, 20},  // NAV-POSECEF
    {0x01, 0x02, 0, 28},  // NAV-POSLLH
    {0x01, 0x03, 0, 16},  // NAV-STATUS
    {0x01, 0x04, 0, 18},  // NAV-DOP
    {0x01, 0x06, 0, 52},  // NAV-SOL
    {0x01, 0x07, 0, 92},  // NAV-PVT
    {0x01, 0x09, 4, 20},  // NAV-ODO
    {0x01, 0x11, 0, 20},  // NAV-VELECEF
    {0x01, 0x12, 0, 36},  // NAV-VELNED
    {0x01, 0x20, 0, 16},  // NAV-TIMEGPS
    {0x01, 0x21, 0, 20},  // NAV-TIMEUTC
    {0x01, 0x22, 0, 20},  // NAV-CLOCK
    {0x01, 0x35, 0, 8},   // NAV-SAT
    {0x01, 0x61, 0, 4},   // NAV-EOE
    {0x28, 0x00, 0, 72},  // HNR-PVT
    {0x28, 0x01, 0, 32},  // HNR-ATT
    {0x10, 0x10, 0, 16},  // ESF-STATUS
};

// The frame's time of week in ms, or -1 when it carries none.
int64_t time_of_week_ms(const ubx_message_t& m) {
    for (const timed_t& t : kTimed) {
        if (m.msg_class != t.msg_class || m.msg_id != t.msg_id || m.length < t.min_length) continue;
        const uint8_t* p = m.payload + t.offset;
        const int64_t ms = static_cast<int64_t>(p[0]) | static_cast<int64_t>(p[1]) << 8 |
                           static_cast<int64_t>(p[2]) << 16 | static_cast<int64_t>(p[3]) << 24;
        // A value of a full week or more counts as no time.
        return ms < kWeekMs ? ms : -1;
    }
    return -1;
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int b = 0; b < 4; ++b) p[b] = static_cast<uint8_t>(v >> (8 * b));
}

}  // namespace

capture_replay_t capture_to_replay(const uint8_t* data, size_t size, const capture_stamping_t& how) {
    capture_replay_t out;
    ubx_framer_t f{};
    ubx_framer_reset(&f);
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int64_t> times;   // ms of the capture's clock, -1 where the frame has none
    for (size_t i = 0; i < size; ++i) {
        if (!ubx_framer_push(&f, data[i])) continue;
        const ubx_message_t& m = f.msg;
        // A frame needs 8 bytes beyond its payload, plus 8 for the stamp; ubx_encode is given the
        // size less 8, which leaves the tail free.
        std::vector<uint8_t> frame(8 + static_cast<size_t>(m.length) + 8);
        // A frame that fails to encode is skipped and not counted in frames.
        if (ubx_encode(m.msg_class, m.msg_id, m.payload, static_cast<uint16_t>(m.length), frame.data(),
                       frame.size() - 8) == 0)
            continue;
        frames.push_back(std::move(frame));
        times.push_back(time_of_week_ms(m));
    }
    out.frames = frames.size();
    out.bad_checksum = f.bad_checksum;
    out.oversize = f.oversize;

    // Each frame's offset from the first, in ns.
    std::vector<int64_t> at(frames.size(), 0);
    bool any_time = false;
    for (int64_t t : times) any_time = any_time || t >= 0;
    // The capture's time is used only when no fixed step was asked for and at least one frame is
    // timed.
    out.own_time = how.step_ms < 0.0 && any_time;
    if (out.own_time) {
        int64_t latest = -1;
        int64_t now_ms = 0;
        for (size_t k = 0; k < frames.size(); ++k) {
            const int64_t t = times[k];
            // Frames before the first timed one keep offset 0, the first timed frame's stamp.
            if (t >= 0 && latest < 0) {
                latest = t;
            } else if (t >= 0) {
                int64_t step = t - latest;
                // Across the week's end, latest 604799000 and t 500 give step -604798500, plus a
                // week 1500 ms.
                if (step <= -kWeekMs / 2) step += kWeekMs;  // the week's end
                else if (step > kWeekMs / 2) step -= kWeekMs;
                if (step > 0 && step <= static_cast<int64_t>(kCaptureLongestGapS * 1000.0)) {
                    now_ms += step;
                    latest = t;
                } else if (step < -kEarlierEpochMs || step > 0) {
                    ++out.breaks;
                    latest = t;
                }
            }
            at[k] = now_ms * 1000000;
        }
    } else {
        out.step_ms = how.step_ms >= 0.0 ? how.step_ms : kCaptureDefaultStepMs;
        // The default 10 ms step is 10000000 ns per frame.
        const int64_t step_ns = static_cast<int64_t>(out.step_ms * 1e6);
        for (size_t k = 0; k < frames.size(); ++k) at[k] = static_cast<int64_t>(k) * step_ns;
    }
    // The pause replaces the last frame's offset, so it needs a frame before it.
    if (frames.size() >= 2 && how.end_pause_ms >= 0.0)
        at.back() = at[at.size() - 2] + static_cast<int64_t>(how.end_pause_ms * 1e6);

    const int64_t start_ns = static_cast<int64_t>(std::llround(how.start_s * 1e9));
    for (size_t k = 0; k < frames.size(); ++k) {
        std::vector<uint8_t>& frame = frames[k];
        const int64_t t = start_ns + at[k];
        const size_t n = frame.size() - 8;
        // 1000 s start plus a 1.5 s offset is stamped 1001 s and 500000000 ns.
        put_le32(frame.data() + n, static_cast<uint32_t>(t / 1000000000));
        put_le32(frame.data() + n + 4, static_cast<uint32_t>(t % 1000000000));
        out.bytes.insert(out.bytes.end(), frame.begin(), frame.end());
    }
    // The first offset is always 0, so the last offset is the whole span.
    if (!at.empty()) out.span_s = static_cast<double>(at.back()) * 1e-9;
    return out;
}
