/*
 * Keeps one simulated scene in force for the whole process and lets other processes follow the
 * same file. sim_scene_parse turns scene text into a sim_scene_t, starting from the struct's
 * defaults and applying each recognised line in order. sim_scene_current holds the scene under a
 * mutex as an immutable shared snapshot. On later calls it re-checks the file's stamp at most
 * every 200 ms and replaces the snapshot when the stamp changed. Every replacement goes through
 * put_in_force, which bumps a generation counter and tells the board when the stick state changes.
 */
#include "sim/scene.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

#include "sim/board.h"

namespace {

// An integer in decimal or, with 0x in front, in hexadecimal.
bool read_int(std::istringstream& in, int32_t* out) {
    std::string w;
    if (!(in >> w)) return false;
    // A bare "0x" has nothing after the prefix, so it is read as decimal and rejected. Digits are
    // parsed only after the two prefix characters.
    const bool hex = w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X');
    char* end = nullptr;
    errno = 0;
    // errno is cleared first so that an out-of-range strtoll (ERANGE) can be told apart from a
    // good parse.
    const long long v = strtoll(w.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    // The end checks reject an empty digit part and trailing text such as "12abc". The range
    // INT32_MIN..UINT32_MAX lets hexadecimal words use the full 32 bits: "0xFFFFFFFF" is stored as
    // the bit pattern of -1.
    if (errno != 0 || end == w.c_str() + (hex ? 2 : 0) || *end != '\0' || v < INT32_MIN || v > UINT32_MAX) return false;
    *out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}

// A laser channel 0..2.
bool read_channel(std::istringstream& in, int* ch) {
    int32_t v = 0;
    if (!read_int(in, &v) || v < 0 || v > 2) return false;
    *ch = v;
    return true;
}

bool read_floats(std::istringstream& in, float* out, int n) {
    for (int i = 0; i < n; ++i)
        if (!(in >> out[i])) return false;
    return true;
}

}  // namespace

sim_scene_t sim_scene_parse(const std::string& text, std::string* errors) {
    sim_scene_t s;
    bool stripes_given = false;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    // Line numbers count every line, including blank and comment-only ones, so error messages
    // match the file as the user sees it.
    while (std::getline(lines, line)) {
        ++number;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream in(line);
        std::string key;
        // A line that is empty once its comment is removed is skipped without an error.
        if (!(in >> key)) continue;
        bool ok = true;
        if (key == "mode") {
            std::string m;
            ok = static_cast<bool>(in >> m) && (m == "run" || m == "step");
            if (ok) s.step_mode = m == "step";
        } else if (key == "dark") {
            ok = static_cast<bool>(in >> s.dark);
        } else if (key == "road") {
            ok = read_floats(in, s.road, 3);
        } else if (key == "noise") {
            ok = static_cast<bool>(in >> s.noise) && s.noise >= 0;
        } else if (key == "seed") {
            ok = static_cast<bool>(in >> s.seed);
        } else if (key == "scan_width") {
            ok = static_cast<bool>(in >> s.scan_width_m) && s.scan_width_m > 0;
        } else if (key == "resonance") {
            ok = read_floats(in, s.resonance_hz, 3);
        } else if (key == "lasers_off_signal") {
            ok = static_cast<bool>(in >> s.lasers_off_signal);
        } else if (key == "laser_silent") {
            int ch = 0;
            int32_t on = 0;
            ok = read_channel(in, &ch) && read_int(in, &on) && (on == 0 || on == 1);
            if (ok) s.laser_silent[ch] = on == 1;
        } else if (key == "laser_fault") {
            int ch = 0;
            int32_t status = 0, fault = 0;
            ok = read_channel(in, &ch) && read_int(in, &status) && read_int(in, &fault);
            if (ok) {
                s.laser_status[ch] = status;
                s.laser_fault[ch] = fault;
            }
        } else if (key == "laser_reply") {
            int ch = 0;
            std::string how;
            ok = read_channel(in, &ch) && static_cast<bool>(in >> how) &&
                 (how == "normal" || how == "onebyte" || how == "nook");
            if (ok) s.laser_reply[ch] = how == "onebyte" ? kLaserReplyOneByte : how == "nook" ? kLaserReplyNoOk : kLaserReplyNormal;
        } else if (key == "ambient") {
            ok = static_cast<bool>(in >> s.ambient_c) && std::isfinite(s.ambient_c) && s.ambient_c > -60 && s.ambient_c < 90;
        } else if (key == "stripe") {
            sim_stripe_t st{};
            // The first stripe line discards the default stripe. Later stripe lines are appended
            // up to four, and a fifth is reported as an error.
            ok = static_cast<bool>(in >> st.centre_m >> st.width_m) && read_floats(in, st.brightness, 3) && st.width_m >= 0;
            if (ok) {
                if (!stripes_given) s.stripe_count = 0;
                stripes_given = true;
                if (s.stripe_count < 4) s.stripes[s.stripe_count++] = st;
                else ok = false;
            }
        } else if (key == "head_home_mm" || key == "travel_mm" || key == "head_start_mm") {
            float mm = 0;
            // head_start_mm may be 0 (head at the upper switches); head_home_mm and travel_mm must
            // be positive.
            ok = static_cast<bool>(in >> mm) && (key == "head_start_mm" ? mm >= 0 : mm > 0);
            if (ok) (key == "head_home_mm" ? s.head_home_mm : key == "travel_mm" ? s.travel_mm : s.head_start_mm) = mm;
        } else if (key == "stuck_switch") {
            std::string w;
            ok = static_cast<bool>(in >> w) && (w == "none" || w == "upper" || w == "lower");
            if (ok) s.stuck_switch = w == "upper" ? 1 : (w == "lower" ? 2 : 0);
        } else if (key == "sensor_raw") {
            int side = -1;
            int32_t raw = 0;
            // -1 hands the sensor back to the simulated head; 0..65535 forces a raw reading.
            ok = static_cast<bool>(in >> side >> raw) && side >= 0 && side <= 1 && raw >= -1 && raw <= 65535;
            if (ok) s.sensor_raw[side] = raw;
        } else if (key == "road_bumps") {
            float mm = 0, period = 0;
            ok = static_cast<bool>(in >> mm >> period) && mm >= 0 && period > 0;
            if (ok) {
                s.road_bumps_mm = mm;
                s.road_bumps_period_s = period;
            }
        } else if (key == "ain") {
            unsigned n = 0;
            uint32_t raw = 0;
            // n indexes ain[0..6]; raw is capped at the 12-bit maximum of 4095.
            ok = static_cast<bool>(in >> n >> raw) && n < 7 && raw <= 4095;
            if (ok) s.ain[n] = raw;
        } else if (key == "stick" || key == "camera") {
            const char* yes = key == "stick" ? "out" : "gone";
            const char* no = key == "stick" ? "in" : "present";
            std::string w;
            ok = static_cast<bool>(in >> w) && (w == yes || w == no);
            if (ok) (key == "stick" ? s.stick_out : s.camera_gone) = w == yes;
        } else if (key == "receiver_silent") {
            int on = 0;
            ok = static_cast<bool>(in >> on) && (on == 0 || on == 1);
            if (ok) s.receiver_silent = on == 1;
        } else if (key == "no_stripes") {
            // Setting stripes_given also stops any later stripe line from clearing the list again,
            // so stripes listed after no_stripes are kept.
            stripes_given = true;
            s.stripe_count = 0;
        } else {
            ok = false;
        }
        // A rejected line leaves only the fields its own branch had not yet assigned. Some
        // branches write into s before a later check fails, as with the noise stream read.
        if (!ok && errors) *errors += "scene line " + std::to_string(number) + " ignored: " + line + "\n";
    }
    return s;
}

bool sim_scene_load(sim_scene_t* scene) {
    std::ifstream f(sim_root() + "/sim/scene.txt");
    if (!f) return false;
    std::stringstream text;
    text << f.rdbuf();
    std::string errors;
    *scene = sim_scene_parse(text.str(), &errors);
    // Bad lines are reported on stderr, but the parsed scene is still returned and true is
    // reported.
    if (!errors.empty()) fputs(errors.c_str(), stderr);
    return true;
}

namespace {

constexpr int64_t kLookIntervalNs = 200000000;

// The inode is compared as well as mtime and size, so a file swapped in by rename is noticed even
// when its time and size match the old one.
struct file_stamp_t {
    bool present = false;
    int64_t mtime_ns = 0;
    int64_t size = 0;
    uint64_t inode = 0;
    bool operator==(const file_stamp_t&) const = default;
};

// mu guards scene, seen and next_look_ns. generation is atomic so sim_scene_generation can read it
// after releasing the lock.
struct live_scene_t {
    std::mutex mu;
    std::shared_ptr<const sim_scene_t> scene;
    file_stamp_t seen;
    int64_t next_look_ns = 0;
    std::atomic<uint64_t> generation{0};
};

live_scene_t& live() {
    static live_scene_t l;
    return l;
}

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

file_stamp_t stamp_of_file() {
    file_stamp_t st;
    struct stat sb;
    if (sim_root().empty() || stat((sim_root() + "/sim/scene.txt").c_str(), &sb) != 0) return st;
    st.present = true;
    st.mtime_ns = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
    st.size = static_cast<int64_t>(sb.st_size);
    st.inode = static_cast<uint64_t>(sb.st_ino);
    return st;
}

// Caller holds l.mu.
void put_in_force(live_scene_t& l, const sim_scene_t& s) {
    // The board hook fires for the first scene and then only when stick_out flips, so repeated
    // reloads do not replay the same stick event.
    if ((!l.scene || l.scene->stick_out != s.stick_out) && sim_board().set_stick_pulled)
        sim_board().set_stick_pulled(s.stick_out);
    // A fresh object is made each time, so snapshots already handed out keep their old contents.
    l.scene = std::make_shared<const sim_scene_t>(s);
    l.generation.fetch_add(1, std::memory_order_release);
}

// Caller holds l.mu. Reads the file when its stamp differs from the one seen.
void look_at_file(live_scene_t& l, bool force) {
    const file_stamp_t st = stamp_of_file();
    if (!force && st == l.seen) return;
    // The stamp is recorded even when the read below fails. The file is then read again only after
    // its stamp changes once more.
    l.seen = st;
    if (!st.present) return;   // a removed file leaves the scene as it was
    sim_scene_t s;
    if (sim_scene_load(&s)) put_in_force(l, s);
}

}  // namespace

std::shared_ptr<const sim_scene_t> sim_scene_current() {
    live_scene_t& l = live();
    std::lock_guard<std::mutex> lock(l.mu);
    const int64_t now = now_ns();
    if (!l.scene) {
        // Defaults go in first so a scene exists even without a file. After this first call the
        // generation is therefore 1, or 2 when the file was read.
        put_in_force(l, sim_scene_t{});
        look_at_file(l, true);
        l.next_look_ns = now + kLookIntervalNs;
    } else if (now >= l.next_look_ns) {
        look_at_file(l, false);
        l.next_look_ns = now + kLookIntervalNs;
    }
    return l.scene;
}

uint64_t sim_scene_generation() {
    // Calling sim_scene_current first picks up a file change that is due, so the count returned is
    // current.
    sim_scene_current();
    return live().generation.load(std::memory_order_acquire);
}

void sim_scene_set(const sim_scene_t& scene) {
    live_scene_t& l = live();
    std::lock_guard<std::mutex> lock(l.mu);
    // The file's present stamp is recorded as seen, so the unchanged file does not overwrite this
    // scene at the next look.
    l.seen = stamp_of_file();
    l.next_look_ns = now_ns() + kLookIntervalNs;
    put_in_force(l, scene);
}

bool sim_scene_reload() {
    live_scene_t& l = live();
    std::lock_guard<std::mutex> lock(l.mu);
    if (!l.scene) put_in_force(l, sim_scene_t{});
    const uint64_t before = l.generation.load();
    look_at_file(l, true);
    l.next_look_ns = now_ns() + kLookIntervalNs;
    // True only when the forced look actually put a new scene in force, that is, when the file was
    // present and could be read.
    return l.generation.load() != before;
}

bool sim_scene_follower::poll(sim_scene_t* out) {
    const int64_t now = now_ns();
    // Callers may poll in a tight loop; the stat is done at most once per interval.
    if (now < next_look_ns_) return false;
    next_look_ns_ = now + kLookIntervalNs;
    struct stat sb;
    if (stat(path_.c_str(), &sb) != 0) return false;
    const int64_t mtime = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
    const int64_t size = static_cast<int64_t>(sb.st_size);
    // mtime_ns_ and size_ start at -1, so the first poll that finds the file always parses it.
    if (mtime == mtime_ns_ && size == size_) return false;
    std::ifstream f(path_);
    if (!f) return false;
    std::stringstream text;
    text << f.rdbuf();
    // The stamp is recorded only after the file has been opened, so a failed open is retried at
    // the next interval.
    mtime_ns_ = mtime;
    size_ = size;
    *out = sim_scene_parse(text.str(), nullptr);
    return true;
}
