// The colour-coordinate port (TCP 44445, thread "vrel_color_coords"): every
// 5 s the colour channels' averaged scan profiles, the 19 sharp bends that
// bound the 18 panels of the alignment target, and each panel's values at
// its middle, for one client per run.
#pragma once

#include <array>
#include <cstdint>
#include <string>

constexpr unsigned short kColorCoordPort = 44445;
constexpr int kProfileSamples = 256;
constexpr int kPanelEdges = 19;
constexpr int kPanels = 18;
constexpr int32_t kBendThreshold = -80;

using color_profile_t = std::array<int32_t, kProfileSamples>;

struct color_bends_t {
    std::array<int32_t, kPanelEdges> edges{};   // sample index of each bend (0 where none was found)
    int32_t count = 0;                          // bends found and closed
    std::array<int32_t, kPanels> centres{};     // middle sample of each panel
};

// The bends of one averaged profile (peaks of the negative second
// difference below the threshold) and the panel middles between them.
color_bends_t find_color_bends(const color_profile_t& avg);

// The text of one cycle: clear screen and cursor home, an error line for
// each measured channel without 19 bends, then one line per panel with the
// three channels' averages at channel 0's panel middles. Channels beyond
// `channels` are not measured: no error line, their values read 0.
std::string color_coords_text(const color_profile_t avg[3], const color_bends_t bends[3], uint32_t channels);

void* color_coords_output(void* arg);   // thread body
// Asks the thread to stop; it closes its sockets and ends within about 200 ms.
int shutdown_color_coord_port();
