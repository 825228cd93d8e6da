// The simulated road and optical head that the simulated acquisition program
// samples: stripes of set position, width and brightness per channel on a
// road of set brightness, a dark level, noise, and one resonant scanning
// mirror per channel; the analog inputs of the board. Read from the sandbox
// file sim/scene.txt (format in the README); every key is optional. The
// scene in force (sim_scene_current) follows the file while the daemon runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

struct sim_stripe_t {
    float centre_m;       // position across the swept band, metres from its start
    float width_m;
    float brightness[3];  // counts above the road, per channel
};

struct sim_scene_t {
    bool step_mode = false;          // scans only when pru_sim_step is called
    bool mirrors_only = false;       // scans carry no samples, only the mirrors' words (tests of the scanners)
    int32_t dark = 2300;             // dark level, counts
    float road[3] = {60, 60, 60};    // road signal above dark, counts
    float noise = 4;                 // uniform noise amplitude, counts (dark and light each)
    uint32_t seed = 1;
    float scan_width_m = 1.0f;       // width of the band one half scan sweeps
    float resonance_hz[3] = {448, 452, 456};
    float lasers_off_signal = 0;     // light above dark while the lasers are off
    int stripe_count = 1;
    sim_stripe_t stripes[4] = {{0.5f, 0.10f, {350, 300, 320}}, {}, {}, {}};
    // Laser controllers, one per channel, and the air around the head.
    bool laser_silent[3] = {};       // the controller never answers
    int32_t laser_status[3] = {};    // status word: bit 0 laser fault, bit 5 hardware fault
    int32_t laser_fault[3] = {};     // fault word
    int laser_reply[3] = {};         // sim_laser_reply_t
    float ambient_c = 25.0f;         // air temperature around the head, deg C
    // The levelled head: sensor height above the road with both motors at
    // their upper switches, the travel down to the lower switches, where the
    // head stands (mm below the upper switches) when the program starts, a
    // switch of the front motor stuck closed, forced distance-sensor raw
    // values (-1: the sensor follows the head) and the road moving under the
    // head (amplitude mm, period s; 0 mm: a flat road).
    float head_home_mm = 230;
    float travel_mm = 100;
    float head_start_mm = 10;
    int stuck_switch = 0;            // 0 none, 1 upper, 2 lower
    int32_t sensor_raw[2] = {-1, -1};
    float road_bumps_mm = 0;
    float road_bumps_period_s = 10;
    // Raw counts (0..4095) of the board's analog inputs AIN0..AIN6: supply
    // voltage, outside thermistor, humidity, supply current, board
    // temperature, two proximity inputs. The defaults read as a normal day:
    // 12.00 V, about 20 degrees C outside (30 on the board), 50 %, 2.00 A.
    uint32_t ain[7] = {1257, 2112, 1774, 631, 910, 0, 0};
    // Peers outside the head: the USB stick pulled out of its socket, the
    // network camera gone from the network, the GNSS receiver sending
    // nothing. The stick is the host layer's (host_set_stick_pulled); the
    // camera and the receiver are the tools camera-sim and ubx-sim, which
    // read this file themselves.
    bool stick_out = false;
    bool camera_gone = false;
    bool receiver_silent = false;
};

// How a simulated laser controller shapes its replies.
enum sim_laser_reply_t { kLaserReplyNormal = 0, kLaserReplyOneByte = 1, kLaserReplyNoOk = 2 };

// Parses scene text; unknown or malformed lines are skipped and named in
// `errors` (one per line). Missing keys keep their defaults.
sim_scene_t sim_scene_parse(const std::string& text, std::string* errors);
// Reads sim/scene.txt of the sandbox into *scene; false (nothing changed)
// when the sandbox has none.
bool sim_scene_load(sim_scene_t* scene);

// The scene in force for every part of the simulated instrument. The first
// call reads sim/scene.txt (defaults without it); afterwards the file is
// looked at again at most every 200 ms by whichever caller comes, and read
// anew when its modification time or size changed, so a change reaches the
// instrument within a second. Callers keep the returned snapshot as long
// as they like; it never changes under them.
std::shared_ptr<const sim_scene_t> sim_scene_current();
// Counts the scenes put in force (file reads and sim_scene_set), so a user
// can tell cheaply whether its copy is stale.
uint64_t sim_scene_generation();
// Puts a scene in force (tests); the file replaces it only when it changes.
void sim_scene_set(const sim_scene_t& scene);
// Reads the file now when there is one (program start); false without it.
bool sim_scene_reload();

// For the tools that play peers outside the daemon (camera-sim, ubx-sim):
// follows <root>/sim/scene.txt from another process. poll() looks at the
// file at most every 200 ms and, when it changed (modification time, size)
// since it was last read, parses it into *out and returns true; bad lines
// are skipped without a word (the daemon names them). A removed file keeps
// the scene as it was.
class sim_scene_follower {
public:
    explicit sim_scene_follower(std::string root) : path_(std::move(root) + "/sim/scene.txt") {}
    bool poll(sim_scene_t* out);

private:
    std::string path_;
    int64_t next_look_ns_ = 0;
    int64_t mtime_ns_ = -1;
    int64_t size_ = -1;
};
