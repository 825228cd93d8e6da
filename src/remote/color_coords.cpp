/*
 * Serves one client per run a text screen of the alignment target's panel values, refreshed every
 * 5 s. The thread hands tcp_server_run its handlers: the first connection starts the cycle, and
 * each tick averages 100 readings per sample of up to three channels, finds each profile's bends
 * and queues the text. The client's close sets the shared stop flag, which ends both the server
 * and any measurement in progress.
 */
#include "remote/color_coords.h"

#include <atomic>
#include <cstdio>
#include <unistd.h>

#include "core/common.h"
#include "core/conf_hardware.h"
#include "core/debug.h"
#include "pru/pru_runtime.h"
#include "remote/tcp_server.h"

namespace {

// One reading every 10 ms: 100 readings take about a second per channel, so about 3 s for three
// channels within the 5 s cycle.
constexpr int kReadings = 100;
constexpr int64_t kCycleMs = 5000;

std::atomic<int> shutitdown_color{0};

// The mean of 100 readings of every sample of one channel's latest scans;
// false when stop was set meanwhile.
bool measure_channel(uint32_t ch, color_profile_t& avg) {
    // 64-bit sums, so 100 added 32-bit readings cannot overflow.
    std::array<int64_t, kProfileSamples> sum{};
    for (int k = 0; k < kProfileSamples; ++k) sum[k] = get_raw_value_subtracted(ch, k);
    for (int pass = 1; pass < kReadings; ++pass) {
        for (int k = 0; k < kProfileSamples; ++k) sum[k] += get_raw_value_subtracted(ch, k);
        if (shutitdown_color.load()) return false;
        sleep_ms(10);
    }
    // Integer division: a sum of 12345 gives 123.
    for (int k = 0; k < kProfileSamples; ++k) avg[k] = static_cast<int32_t>(sum[k] / kReadings);
    return true;
}

}  // namespace

color_bends_t find_color_bends(const color_profile_t& avg) {
    std::array<int32_t, kProfileSamples> d1{}, d2{};
    for (int k = 1; k < kProfileSamples; ++k) d1[k] = avg[k] - avg[k - 1];
    // d2 is the second difference; index 0 stays 0, and d2[1] equals d1[1].
    for (int k = 1; k < kProfileSamples; ++k) d2[k] = d1[k] - d1[k - 1];

    color_bends_t out;
    int start = 1;
    for (int e = 0; e < kPanelEdges; ++e) {
        int32_t best = 0;
        bool inside = false;
        // The most negative d2 below -80 is kept as the bend, and the dip closes at the first
        // positive d2 after it; only a closed dip counts, and the next edge searches from there.
        // d2 of -90, -120, -70, 5 at k = 40..43 gives edge 41, closed at 43.
        for (int k = start; k < kProfileSamples; ++k) {
            if (d2[k] < kBendThreshold) {
                if (d2[k] < best) {
                    best = d2[k];
                    out.edges[e] = k;
                    inside = true;
                }
            } else if (inside && d2[k] > 0) {
                ++out.count;
                start = k;
                break;
            }
        }
    }
    for (int m = 0; m < kPanels; ++m)
        out.centres[m] = static_cast<int32_t>((static_cast<uint32_t>(out.edges[m]) + static_cast<uint32_t>(out.edges[m + 1])) / 2u);
    return out;
}

std::string color_coords_text(const color_profile_t avg[3], const color_bends_t bends[3], uint32_t channels) {
    // ANSI clear screen and cursor home, so the client's terminal redraws in place.
    std::string text = "\x1b[2J\x1b[0;0H";
    char line[128];
    for (uint32_t c = 0; c < 3 && c < channels; ++c) {
        if (bends[c].count != kPanelEdges) {
            snprintf(line, sizeof line, "Channel %d error, %d peaks found\r\n", static_cast<int>(c), bends[c].count);
            text += line;
        }
    }
    for (int m = 0; m < kPanels; ++m) {
        const int32_t i = bends[0].centres[m];
        int32_t v[3] = {};
        // Channel 0's middles index every channel; channels not measured read 0.
        for (uint32_t c = 0; c < 3 && c < channels; ++c) v[c] = avg[c][i];
        snprintf(line, sizeof line, "Panel_%02d,%05d,%05d,%05d\r\n", m, v[0], v[1], v[2]);
        text += line;
    }
    return text;
}

void* color_coords_output(void*) {
    color_profile_t avg[3]{};
    color_bends_t bends[3];
    for (auto& b : bends)
        for (int m = 0; m < kPanels; ++m) b.centres[m] = 10 * (m + 1);
    log_infof("Color Coordinate Output Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()), kernel_tid());
    tcp_port_config_t cfg;
    cfg.port = kColorCoordPort;
    cfg.bind_ok_log = "Success on binding to color coord socket, port %d";
    cfg.bind_error_log = "ERROR on binding to color coord socket, port %d";
    cfg.accept_error_log = "ERROR on accept color coord socket";
    cfg.socket_error_log = "ERROR opening color coords socket";
    cfg.max_clients = 1;   // a second client waits in the backlog
    cfg.tick_ms = 100;
    int64_t next_cycle = 0;
    bool served = false;
    tcp_port_handlers_t h;
    h.on_connect = [&](tcp_client_t& c) {
        if (served) {   // one client per run
            c.close_after_send();
            return;
        }
        served = true;
        log_info("Color Coord Socket Accepted");
        // The first cycle runs at the next tick after the accept.
        next_cycle = monotonic_ms();
    };
    h.on_input = tcp_ignore_input;
    h.on_tick = [&] {
        if (!served || monotonic_ms() < next_cycle) return;
        // The schedule advances by 5 s from itself, not from the end of the measurement.
        next_cycle += kCycleMs;
        bool any = false;
        tcp_for_each_client([&](tcp_client_t&) { any = true; });
        if (!any) return;
        const uint32_t n = get_num_channels();
        for (uint32_t c = 0; c < 3 && c < n; ++c) {
            // A stop during the measurement drops this cycle without sending.
            if (!measure_channel(c, avg[c])) return;
            bends[c] = find_color_bends(avg[c]);
        }
        const std::string text = color_coords_text(avg, bends, n);
        tcp_for_each_client([&](tcp_client_t& c) {
            // Queued only when the last text has gone, so a slow client never gets a backlog.
            if (c.queued() == 0) c.queue(text);
        });
    };
    // When the client goes, the port closes for good.
    h.on_close = [&](tcp_client_t&, tcp_close_t) { shutitdown_color.store(1); };
    // A stop set before the thread got here skips the server.
    if (!shutitdown_color.load() && tcp_server_run(cfg, h, shutitdown_color) == 0) log_info("Color Coord Port Closed");
    log_info("Color Coord Thread Stopped");
    return nullptr;
}

int shutdown_color_coord_port() {
    shutitdown_color.store(1);
    return 0;
}
