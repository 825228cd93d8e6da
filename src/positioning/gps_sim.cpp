#include "positioning/gps_sim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "core/common.h"
#include "core/debug.h"
#include "core/stick_files.h"
#include "core/sys_message.h"
#include "platform/host.h"
#include "positioning/gps_values.h"

namespace {

constexpr size_t kReplayBlockBytes = 65536;  // one read of the replay file
// A raw recording has a frame every few hundred bytes: this many bytes
// without a frame with a good checksum count as the end of the file, and a
// file that gave no such frame at all is given up.
constexpr int64_t kReplayFramelessBytes = 1 << 20;

// One open replay file and the reader's place in it. The switch opens and
// drops it under replay_lock_; the reader (GPS thread) holds its own
// reference while it searches, reads and waits, without that lock.
struct replay_file_t {
    int fd = -1;
    std::string path;
    std::atomic<bool> rebase{true};  // the next message sets the time offset
    // The reader's own:
    double offset_s = 0.0;
    std::vector<uint8_t> block = std::vector<uint8_t>(kReplayBlockBytes);
    size_t pos = 0;
    size_t len = 0;
    int64_t frameless = 0;  // bytes read since the last good frame (or the start)
    bool any_frame = false;  // a good frame came from this file
    ~replay_file_t() {
        if (fd >= 0) close(fd);
    }
};

// Guards the source switch and which replay file is open.
std::mutex replay_lock_;
std::atomic<int> gps_simulate_mode_{GPS_SOURCE_RECEIVER};
std::shared_ptr<replay_file_t> replay_file_;
// A switch to replay that must open its file, asked for and not yet run:
// the GPS thread opens it (under replay_lock_).
struct replay_request_t {
    bool pending = false;
    std::string path;   // the file named when it was asked for
    bool written = false;   // gpssim_settings was stored with this switch in it
};
replay_request_t replay_request;
// replay_request.pending, for the settings text: while a switch to replay is
// pending, the source stored is the one it leaves once its file opens.
std::atomic<bool> replay_pending_{false};
ubx_message_t replay_msg;
double replay_msg_taken_s = 0.0;   // when it was let go, on the replay's clock

// Held while the source changes and while the GPS thread takes a message;
// every source request starts a new generation.
std::mutex source_mutex;
std::atomic<uint32_t> source_generation{0};

std::mutex names_mutex;  // the two names below
std::string gps_sim_filename_;
std::string gps_recording_filename_;

std::atomic<int> gps_simulate_count_{0};
std::atomic<float> gps_simulate_speed_base_m_per_s_{30.0f};
float sim_ublox_ = 0.0f;  // the GPS thread's own
std::atomic<int> gps_recording_raw_active{0};

constexpr double kMaxReplayWaitS = 2.0;
constexpr int32_t kReplayMaxLength = 1024;  // this length or more ends the file

// Pacing uses one clock: CLOCK_MONOTONIC, read and slept on.
double monotonic_seconds() { return timespec_to_double(monotonic_now()); }
void sleep_until_monotonic(double t) {
    const struct timespec ts = timespec_from_double(t);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}
std::atomic<double (*)()> clock_now{nullptr};
std::atomic<void (*)(double)> clock_sleep_until{nullptr};
double replay_now() {
    double (*f)() = clock_now.load();
    return f ? f() : monotonic_seconds();
}

std::string sim_filename() {
    std::lock_guard<std::mutex> lock(names_mutex);
    return gps_sim_filename_;
}

void write_settings() {
    write_config_file("gpssim_settings", [] {
        const int source = replay_pending_.load() ? static_cast<int>(GPS_SOURCE_REPLAY) : gps_simulate_mode_.load();
        return "SSGP " + std::to_string(source) + "\nGSFN " + sim_filename() + "\n";
    });
}

// Stores the settings now. A switch to replay still pending is stored as
// done; should its file then not open, the GPS thread stores the source
// that stays.
void store_settings() {
    {
        std::lock_guard<std::mutex> lock(replay_lock_);
        if (replay_request.pending) replay_request.written = true;
    }
    write_settings();
}

// Steps 1 of a source switch, under replay_lock_ and source_mutex; a switch
// to replay opens `path` when no replay file is open. Returns true when the
// receiver's set-up is to run.
bool switch_source_locked(int mode, const std::string& path) {
    switch (mode) {
    case GPS_SOURCE_RECEIVER:
        gps_simulate_mode_.store(GPS_SOURCE_RECEIVER);
        replay_file_.reset();
        gps_odometer_source_changed();
        return true;
    case GPS_SOURCE_SYNTHETIC:
        gps_simulate_mode_.store(GPS_SOURCE_SYNTHETIC);
        replay_file_.reset();
        gps_odometer_source_changed();
        return false;
    case GPS_SOURCE_REPLAY: {
        if (replay_file_ == nullptr) {
            // A regular file only, reached without following a link: the
            // open never waits (a named pipe at the name is refused).
            const int fd = stick_open(path, O_RDONLY);
            if (fd < 0) {
                vdebuggage("Unable to open replay file %s\n", path.c_str());
                return false;
            }
            replay_file_ = std::make_shared<replay_file_t>();
            replay_file_->fd = fd;
            replay_file_->path = path;
        }
        replay_file_->rebase.store(true);
        if (gps_simulate_mode_.exchange(GPS_SOURCE_REPLAY) != GPS_SOURCE_REPLAY) gps_odometer_source_changed();
        vdebuggage("Successfully opened replay file %s\n", path.c_str());
        return false;
    }
    default:
        return false;
    }
}

// A source request, under replay_lock_: the switch, a new generation (a
// message read before it is not taken) and the clock set again by the next
// fix. run_setup: a switch to the receiver asks the GPS thread for its
// set-up (at thread start, and when a replay is given up, the GPS thread
// runs it itself). A switch to replay opens `replay_path` when no replay
// file is open: only the GPS thread asks for that.
void request_source_locked(int mode, bool run_setup, const std::string& replay_path = {}) {
    bool setup;
    {
        std::lock_guard<std::mutex> hold(source_mutex);
        setup = switch_source_locked(mode, replay_path);
        source_generation.fetch_add(1);
        update_clock_from_gps_data(0);
    }
    if (setup && run_setup) gps_request_initialize();
}

// Why a replay name is refused, or null.
const char* sim_filename_problem(const char* name) {
    if (name == nullptr) return "it is no text";
    std::string_view v(name);
    if (v.size() > kGpsSimFilenameMax) return "it is too long";
    if (has_control_character(v)) return "it holds a control character";
    if (v.find(' ') != std::string_view::npos) return "it holds a blank";
    if (v.find('/') != std::string_view::npos) return "it holds a '/'";
    if (v.find("..") != std::string_view::npos) return "it holds \"..\"";
    return nullptr;
}

// ---- the replay reader's file access (GPS thread) ----

// A new block from the file; false at its end or on a read error.
bool fill_block(replay_file_t& r) {
    ssize_t n;
    do {
        n = read(r.fd, r.block.data(), r.block.size());
    } while (n < 0 && errno == EINTR);
    r.pos = 0;
    r.len = n > 0 ? static_cast<size_t>(n) : 0;
    return n > 0;
}

bool take(replay_file_t& r, uint8_t* out, size_t n) {
    while (n > 0) {
        if (r.pos == r.len && !fill_block(r)) return false;
        const size_t k = std::min(n, r.len - r.pos);
        memcpy(out, r.block.data() + r.pos, k);
        r.pos += k;
        r.frameless += static_cast<int64_t>(k);
        out += k;
        n -= k;
    }
    return true;
}

enum class sync_t { found, end, later };

// Moves past the next 0xB5 0x62 (a byte after 0xB5 that is not 0x62 is not
// looked at again). Searches at most about one block per call (later: the
// GPS thread calls again after its pause); a long stretch without a good
// frame counts as the end of the file.
sync_t find_sync(replay_file_t& r) {
    size_t searched = 0;
    for (;;) {
        if (r.pos == r.len) {
            if (searched >= kReplayBlockBytes) return sync_t::later;
            if (!fill_block(r)) return sync_t::end;
        }
        const uint8_t* from = r.block.data() + r.pos;
        const size_t left = r.len - r.pos;
        const auto* hit = static_cast<const uint8_t*>(memchr(from, UBX_SYNC1, left));
        const size_t skip = hit != nullptr ? static_cast<size_t>(hit - from) + 1 : left;
        r.pos += skip;
        r.frameless += static_cast<int64_t>(skip);
        searched += skip;
        if (r.frameless > kReplayFramelessBytes) return sync_t::end;
        if (hit == nullptr) continue;
        uint8_t next;
        if (!take(r, &next, 1)) return sync_t::end;
        if (next == UBX_SYNC2) return sync_t::found;
    }
}

// A file that gave no good frame: the replay is switched off and the
// receiver is the source again (the GPS thread sets it up).
void give_up(const std::shared_ptr<replay_file_t>& r) {
    {
        std::lock_guard<std::mutex> lock(replay_lock_);
        if (replay_file_ != r) return;  // the source changed meanwhile
        request_source_locked(GPS_SOURCE_RECEIVER, false);
        log_infof("GPS replay file %s holds no valid UBX message, replay switched off", r->path.c_str());
        set_sys_message("GPS Replay File Holds No Valid Data", SYS_MSG_WARNING);
    }
    gps_set_receiver_ready(0);
}

// End of the file or a record that cannot be whole: start over, or give up
// a file that never gave a good frame.
const ubx_message_t* end_of_file(const std::shared_ptr<replay_file_t>& r) {
    if (!r->any_frame) {
        give_up(r);
        return nullptr;
    }
    debuggage("End of Gps simulation file has been reached, resetting to 0\n");
    lseek(r->fd, 0, SEEK_SET);
    r->pos = 0;
    r->len = 0;
    r->frameless = 0;
    r->rebase.store(true);
    return nullptr;
}

// Sleeps until t on the replay clock; false as soon as the source changes.
bool replay_wait_until(double t, uint32_t generation) {
    if (void (*f)(double) = clock_sleep_until.load()) {
        f(t);
        return source_generation.load() == generation;
    }
    constexpr double kSliceS = 0.05;
    for (;;) {
        if (source_generation.load() != generation) return false;
        const double now = monotonic_seconds();
        if (now >= t) return true;
        sleep_until_monotonic(std::min(t, now + kSliceS));
    }
}

int32_t le32(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// Broken-down local time of the daemon's clock.
std::string local_date_time_for_file() {
    char date[32];
    char time_text[32];
    gps_get_formatted_date(date, sizeof date, 1);
    gps_get_formatted_time(time_text, sizeof time_text, 1);
    return std::string(date) + "_" + time_text;
}

}  // namespace

// ---- source -------------------------------------------------------------------

void gps_set_simulate_mode(int mode, int store) {
    {
        std::lock_guard<std::mutex> lock(replay_lock_);
        if (mode == GPS_SOURCE_REPLAY && replay_file_ == nullptr) {
            // The file is opened by the GPS thread, never by the caller's
            // (a port's) thread; a later request overtakes this one.
            replay_request.path = gps_sim_replay_path(sim_filename());
            replay_request.pending = true;
            replay_pending_ = true;
        } else {
            if (mode == GPS_SOURCE_RECEIVER || mode == GPS_SOURCE_SYNTHETIC || mode == GPS_SOURCE_REPLAY) {
                replay_request = {};
                replay_pending_ = false;
            }
            // Any other value changes nothing (a pending switch stays).
            request_source_locked(mode, true);
        }
    }
    if (store != 0) store_settings();
}

void gps_sim_run_requests() {
    bool store_again;
    {
        std::lock_guard<std::mutex> lock(replay_lock_);
        if (!replay_request.pending) return;
        const bool written = replay_request.written;
        const std::string path = std::move(replay_request.path);
        replay_request = {};
        request_source_locked(GPS_SOURCE_REPLAY, false, path);
        replay_pending_ = false;
        store_again = written && gps_simulate_mode_.load() != GPS_SOURCE_REPLAY;
    }
    if (store_again) write_settings();
}

int gps_get_simulate_mode() { return gps_simulate_mode_.load(); }

uint32_t gps_source_generation() { return source_generation.load(); }

std::unique_lock<std::mutex> gps_hold_source() { return std::unique_lock<std::mutex>(source_mutex); }

// ---- name -------------------------------------------------------------------------

int gps_set_sim_filename(const char* name, int store) {
    if (const char* problem = sim_filename_problem(name)) {
        log_infof("GPS Simulation File refused, the name must be a plain file name without folder and %s", problem);
        note_value_refused();
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(names_mutex);
        gps_sim_filename_ = name;
    }
    vdebuggage("GPS Simulation File Set to %s\n", name);
    if (store != 0) store_settings();
    return 0;
}

std::string gps_get_sim_filename() { return sim_filename(); }

std::string gps_sim_replay_path(const std::string& name) { return std::string(kGpsSimFolder) + "/" + name + ".ubx"; }

// ---- synthetic source ---------------------------------------------------------

void gps_set_simulate_count(int n) { gps_simulate_count_.store(n); }
int gps_get_simulate_count() { return gps_simulate_count_.load(); }
void gps_set_simulate_speed_base_m_per_s(float v) { gps_simulate_speed_base_m_per_s_.store(v); }
float gps_get_simulate_speed_base_m_per_s() { return gps_simulate_speed_base_m_per_s_.load(); }

void generate_sythetic_gps_data(gps_data_t* d, gps_sat_data_t* s) {
    if (d == nullptr || s == nullptr) return;
    const time_t now = host_realtime().tv_sec;
    struct tm u;
    gmtime_r(&now, &u);
    d->utc_hour = u.tm_hour;
    d->utc_minute = u.tm_min;
    d->utc_second = u.tm_sec;
    d->utc_day = u.tm_mday;
    d->utc_month = u.tm_mon + 1;
    d->utc_year = u.tm_year + 1900;
    d->utc_nanoseconds = 0;
    // Wrapping arithmetic: the count may be set to any value.
    const uint32_t step = static_cast<uint32_t>(gps_simulate_count_.load()) * 200u;
    d->height_msl_mm = 15600 + rand() % 500;
    d->latitude_e7 = static_cast<int32_t>(32902777u + step + static_cast<uint32_t>(rand() % 1000));
    d->longitude_e7 = static_cast<int32_t>(static_cast<uint32_t>(-117112926) + step + static_cast<uint32_t>(rand() % 1000));
    const float base = gps_simulate_speed_base_m_per_s_.load();
    d->ground_speed = base + get_random_float(0.0f, 0.2f);
    d->ground_speed_sum += base;
    d->fix_samples += 1;
    d->pvt_fix = GPS_FIX_SYNTHETIC;
    d->satellites_used = 16 + static_cast<uint32_t>(rand() % 2);
    d->odo_distance_prev_m = d->odo_distance_m;
    sim_ublox_ += 3.0f;
    d->odo_distance_m = sim_ublox_;
    d->odo_distance_std_m = sim_ublox_ * 0.001f;
    d->h_acc_mm = 1234 + static_cast<uint32_t>(rand() % 100);
    d->h_acc_sum_mm += d->h_acc_mm;

    s->itow = 255;
    s->version = 1;
    s->num_svs = d->satellites_used + 2;
    for (uint32_t i = 0; i < 32 && i < s->num_svs; ++i) {
        gps_sv_info_t& sv = s->sv[i];
        sv.gnss_id = i < 8 ? 0 : 6;
        sv.sv_id = i % 8;
        sv.cno = 20 + static_cast<uint32_t>(rand() % 20);
        sv.elev = 90 - rand() % 90;
        sv.azim = static_cast<uint32_t>(rand() % 360);
        sv.flags = (i % 8) | (i < d->satellites_used ? 0x18u : 0u);
    }
    gps_simulate_count_.fetch_add(1);
}

// ---- raw recording --------------------------------------------------------------

int gps_set_recording(int on) {
    if (on == 0) {
        gps_recording_raw_active.store(0);
        return 0;
    }
    char description[128] = {};
    gps_hooks().file_description(description, sizeof description);
    // The description is a plain name (its setter refuses anything else);
    // at most 99 characters of it go into the name.
    const std::string_view cut = utf8_prefix(description, 99);
    std::string name = std::string(kGpsSimFolder) + "/gps_sim_" + std::string(cut) + "_" + local_date_time_for_file() + ".ubx";
    {
        std::lock_guard<std::mutex> lock(names_mutex);
        gps_recording_filename_ = std::move(name);
    }
    gps_recording_raw_active.store(1);
    return 0;
}

int gps_get_recording() { return gps_recording_raw_active.load(); }

std::string gps_get_recording_filename() {
    std::lock_guard<std::mutex> lock(names_mutex);
    return gps_recording_filename_;
}

int gps_record_simulation_data(const char* path, const ubx_message_t* msg) {
    if (path == nullptr || path[0] == '\0' || msg == nullptr || msg->length < 0 || msg->length > UBX_MAX_PAYLOAD)
        return 0;
    // On the stick, reached without following a link.
    const int fd = stick_open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "ab");
    if (f == nullptr) {
        if (fd >= 0) close(fd);
        return 0;
    }
    const uint16_t len = static_cast<uint16_t>(msg->length);
    uint8_t record[6 + 1024 + 2 + 8];
    size_t n = 0;
    record[n++] = msg->sync1;
    record[n++] = msg->sync2;
    record[n++] = msg->msg_class;
    record[n++] = msg->msg_id;
    record[n++] = static_cast<uint8_t>(len & 0xFF);
    record[n++] = static_cast<uint8_t>(len >> 8);
    memcpy(record + n, msg->payload, len);
    n += len;
    record[n++] = msg->ck_a;
    record[n++] = msg->ck_b;
    const struct timespec t = monotonic_raw_now();
    const uint32_t words[2] = {static_cast<uint32_t>(t.tv_sec), static_cast<uint32_t>(t.tv_nsec)};
    for (uint32_t w : words)
        for (int b = 0; b < 4; ++b) record[n++] = static_cast<uint8_t>(w >> (8 * b));
    const bool ok = fwrite(record, 1, n, f) == n;
    return (fclose(f) == 0 && ok) ? 1 : 0;
}

// ---- replay reader ----------------------------------------------------------------

const ubx_message_t* SIMReadNextUbx() {
    memset(&replay_msg, 0, sizeof replay_msg);
    std::shared_ptr<replay_file_t> file;
    uint32_t generation;
    {
        // A switch under way (a set-up of the receiver may take seconds):
        // nothing to read now.
        std::unique_lock<std::mutex> lock(replay_lock_, std::try_to_lock);
        if (!lock.owns_lock()) return nullptr;
        file = replay_file_;
        generation = source_generation.load();
    }
    if (file == nullptr) return nullptr;
    replay_file_t& r = *file;
    const sync_t sync = find_sync(r);
    if (sync == sync_t::later) return nullptr;
    if (sync == sync_t::end) return end_of_file(file);
    uint8_t head[4];
    if (!take(r, head, sizeof head)) return end_of_file(file);
    const int32_t length = head[2] | head[3] << 8;
    // A length beyond the buffer cannot be a record of ours: as a cut record.
    if (length >= kReplayMaxLength) return end_of_file(file);
    replay_msg.sync1 = UBX_SYNC1;
    replay_msg.sync2 = UBX_SYNC2;
    replay_msg.msg_class = head[0];
    replay_msg.msg_id = head[1];
    replay_msg.length = length;
    uint8_t ck[2];
    uint8_t stamp_bytes[8];
    if (!take(r, replay_msg.payload, static_cast<size_t>(length)) || !take(r, ck, sizeof ck) ||
        !take(r, stamp_bytes, sizeof stamp_bytes))
        return end_of_file(file);
    replay_msg.ck_a = ck[0];
    replay_msg.ck_b = ck[1];
    const double stamp = static_cast<double>(le32(stamp_bytes)) + static_cast<double>(le32(stamp_bytes + 4)) * 1e-9;

    const double now = replay_now();
    if (r.rebase.exchange(false)) {
        r.offset_s = now - stamp;
    } else {
        double target = stamp + r.offset_s;
        if (target - now > kMaxReplayWaitS) {
            debuggage("Illegal SleepTime, Setting to 2Seconds");
            target = now + kMaxReplayWaitS;
        }
        // A stamp from long before needs no wait (and no far-past sleep).
        if (target > now && !replay_wait_until(target, generation)) return nullptr;
    }

    uint8_t sum_a = 0;
    uint8_t sum_b = 0;
    uint8_t covered[4 + 1024];
    memcpy(covered, head, 4);
    memcpy(covered + 4, replay_msg.payload, static_cast<size_t>(length));
    ubx_checksum(covered, 4 + static_cast<size_t>(length), &sum_a, &sum_b);
    if (sum_a != replay_msg.ck_a || sum_b != replay_msg.ck_b) return nullptr;
    r.frameless = 0;
    r.any_frame = true;
    replay_msg_taken_s = replay_now();
    return &replay_msg;
}

double gps_sim_message_taken_s() { return replay_msg_taken_s; }

// ---- settings file ------------------------------------------------------------------

int store_gpssim_configuration() {
    store_settings();
    return 0;
}

int read_gpssim_configuration() {
    int stored_mode = -1;
    const int rc = read_config_file(
        "gpssim_settings", 199,
        [&](std::string_view key, std::string_view value) {
            if (config_key_matches(key, "SSGP")) {
                stored_mode = config_to_int(value);
            } else if (config_key_matches(key, "GSFN")) {
                const std::string name(value);
                if (gps_set_sim_filename(name.c_str(), 0) != 0) log_info("GPS Simulation File in gpssim_settings ignored");
            }
        },
        static_cast<unsigned>(kGpsSimFilenameMax));
    if (rc != 0) {
        write_settings();
        return 0;
    }
    // The source is applied once the whole file is read, so a stored replay
    // resumes with its stored name. The receiver's set-up is left to the GPS
    // thread, which runs it at its start.
    if (stored_mode >= 0) {
        std::lock_guard<std::mutex> lock(replay_lock_);
        request_source_locked(stored_mode, false, gps_sim_replay_path(sim_filename()));
    }
    return 0;
}

int gpssim_init() { return read_gpssim_configuration(); }

// ---- tests --------------------------------------------------------------------------

void gps_sim_set_clock(double (*now)(), void (*sleep_until)(double)) {
    clock_now.store(now);
    clock_sleep_until.store(sleep_until);
}

void gps_sim_reset_for_test() {
    std::lock_guard<std::mutex> lock(replay_lock_);
    replay_file_.reset();
    replay_request = {};
    replay_pending_ = false;
    gps_simulate_mode_.store(GPS_SOURCE_RECEIVER);
    {
        std::lock_guard<std::mutex> names(names_mutex);
        gps_sim_filename_.clear();
        gps_recording_filename_.clear();
    }
    gps_simulate_count_.store(0);
    gps_simulate_speed_base_m_per_s_.store(30.0f);
    sim_ublox_ = 0.0f;
    gps_recording_raw_active.store(0);
}
