// The actions a write request hands to their owners' threads: later
// requests asked while the action is pending (before the owner's pass; at
// once for an owner with a worker of its own) or running (on the owner's
// clock, or from another thread for an owner without one) end in the same
// state as the action run to its end, then the requests. Seeded random
// requests drawn from the daemon's write table check it for the actions
// that run on a clock of the test's; the rows written out below cover what
// they cannot: the receiver's actions, which take their real time, the
// firmware update, a halt of running scanners, the positions' source, and
// a value out of range. Then the order held through the queue, the stop,
// and the bounds of what it holds.
// The owners' passes are run here by hand (the workers' ends awaited),
// their waits on the test's clocks where they have them.
//
// A row: the state before (prepare), the request that hands the action
// over, the later request, when to ask it during the action, and the end
// state compared (keys read back, plus what the row adds). An owner not in
// run_owners() adds its pass there. An action that runs on a worker of its
// own and has no clock of the test's can be held by its prepare at a point
// of its own, and let go once the later request was asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <vector>

#include "core/common.h"
#include "core/conf_hardware.h"
#include "core/debug.h"
#include "core/core_test_util.h"
#include "core/sys_message.h"
#include "core/usb.h"
#include "core/usb_test_seams.h"
#include "head/head_fixture.h"
#include "head/scanner_drive.h"
#include "measurement/algorithms.h"
#include "measurement/calibration.h"
#include "measurement/calibration_test_seams.h"
#include "measurement/retro_settings.h"
#include "measurement/simulated_data.h"
#include "platform/epwm.h"
#include "positioning/gps.h"
#include "positioning/gps_sim.h"
#include "positioning/gps_test_seams.h"
#include "positioning/ubx.h"
#include "recording/gps_wiring.h"
#include "recording/recording_settings.h"
#include "recording/road_status.h"
#include "remote/hand_over_queue.h"
#include "remote/lib_functions.h"

namespace {

using test_support::contains;

// The later requests, asked on an owner's clock once the action has run
// for later_in_ms of it (-1: not asked that way): from a thread of their
// own, as the set port asks them, while the owner's clock stands.
long later_in_ms = -1;
std::function<void()> ask_later;
bool later_asked = false;
// Whether the calibration's and the flatness measurement's clocks run.
std::atomic<bool> workers_run{false};

void count_down(long ms) {
    if (later_in_ms < 0 || (later_in_ms -= ms) > 0) return;
    later_in_ms = -1;
    std::thread(ask_later).join();
    later_asked = true;
}

// The clock of the scanners: each wait makes the scans that fit into it,
// each scan steps the phase controller.
void scanner_clock(long ms) {
    double left_s = ms * 0.001;
    while (left_s > 0) {
        pru_sim_step(1);
        left_s -= get_pwm_tbprd(0) / 25e6;
        scanner_calculate_PID(0);
    }
    count_down(ms);
}

// Waits (bounded) until cond holds.
template <typename F>
bool wait_for(F cond, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class HandOverTable : public HeadTest {
protected:
    // The clock of the homing and of levelling: the motor program and the
    // analog inputs run that long.
    static void motor_clock(long ms) {
        run_program(ms);
        count_down(ms);
    }
    sim_scene_t scene() const override {
        sim_scene_t s = HeadTest::scene();
        s.mirrors_only = true;   // the scanners read no sample
        return s;
    }
    void SetUp() override {
        HeadTest::SetUp();
        install_hand_over_queue();
        motors_set_pause(motor_clock);
        leveling_set_pause(motor_clock);
        read_retro_settings();
        set_scanner_drive_hooks({get_target_samples_per_halfscan, build_width_table});
        scanner_reset();
        epwm_sim_reset();
        ASSERT_EQ(scanner_map_pwm_windows(), 0);
        read_scanner_settings();
        scanner_set_sleep(scanner_clock);
        set_calibration_sleep(count_down);   // the calibration's and the flatness measurement's waits
        // The levelling thread's start (its period); simulated data make the
        // scanners count as initialised meanwhile.
        pru_store(sh_->simulate_mode, 1u);
        leveling_thread_begin();
        pru_store(sh_->simulate_mode, 0u);
        std::filesystem::create_directories(box_ + "/home/debian/USB_Storage/Vantorel_Log");
        gps_sim_reset_for_test();
        gps_clear_requests_for_test();
        gps_hooks_ = gps_hooks();
        wire_gps_to_recording();   // distances in the user's units
    }
    void TearDown() override {
        set_gps_hooks(gps_hooks_);
        later_in_ms = -1;
        unzip_.reset();
        if (get_usb_connected()) {   // the next test's log goes to its own sandbox
            std::filesystem::remove_all(box_ + "/sim/usb");
            check_usb_drive();
        }
        set_calibration_sleep(nullptr);
        scanner_set_sleep(nullptr);
        scanner_reset();
        gps_request_deadreckoning(0);
        gps_clear_requests_for_test();
        gps_sim_reset_for_test();
        if (receiver_ > 0) {
            kill(receiver_, SIGTERM);
            waitpid(receiver_, nullptr, 0);
        }
        HeadTest::TearDown();
    }

    // Every owner's pass over what was handed to it, until none has
    // anything left. A new owner adds its pass here.
    void run_owners() {
        const std::function<int()> passes[] = {
            [] {   // the "vrel_cal" workers run by themselves: their end (and
                   // what was held behind them), before the passes it may ask for
                const auto busy = [] { return get_flatness_busy() + get_calibration_busy() + calibration_ending(); };
                const int ran = busy();
                workers_run = true;
                EXPECT_TRUE(wait_for([&] { return busy() == 0; }, 60.0));
                workers_run = false;
                return ran;
            },
            [] { return leveling_run_requests(); },
            [] { return scanner_run_requests(); },
            [this] {
                if (!receiver_at_once_) return gps_run_requests();
                // Without a receiver: its actions taken as done, and their
                // end announced as the GPS thread announces it.
                if (gps_requests_busy() == 0) return 0;
                gps_clear_requests_for_test();
                hand_over_ended();
                return 1;
            },
            [] {
                gps_sim_run_requests();
                return 0;
            },
            [] {   // the per-scan thread's step, after a mode change's wait
                if (data_get_simulate_mode() != 2) return 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(6));
                update_simulated_data(pru0_data_ram(), get_simulate_dataset());
                return 0;
            },
            [] { return firmware_run_requests(); },
        };
        for (int ran = 1; ran != 0;) {
            ran = 0;
            for (const auto& pass : passes) ran += pass();
        }
    }

    // ---- states before an action ----
    // Motors enabled, both at their upper switches, levelling off.
    void homed() {
        leveling_set_mode(0);
        enable_without_homing();
        set_autolevel(0);
    }
    // The head `ms` of full speed below its switches, the motors disabled.
    void lowered(long ms) {
        homed();
        set_motor_velo(0, -4.0f);
        set_motor_velo(1, -4.0f);
        HeadTest::run_program(ms);
        set_motor_velo(0, 0.0f);
        set_motor_velo(1, 0.0f);
        HeadTest::run_program(1000);
        set_motors_drive_enable(0, 1);
    }
    // Levelled at 200 mm (30 mm below the switches), levelling on.
    void levelled() {
        homed();
        set_autolevel(1);
        for (int p = 0; p < 400; ++p) {
            leveling_thread_period();
            HeadTest::run_program(leveling_period_us() / 1000);
        }
        ASSERT_NEAR(sim_head_height_mm(0), 200.0, 1.0);
        ASSERT_EQ(get_autolevel_status(), 1);
    }
    // Scanners halted (every drive turned down), or running locked.
    void halted() {
        set_scanner_halt_mode(1);
        run_owners();
    }
    void scanners_running() {
        halted();
        set_scanner_halt_mode(0);
        run_owners();
        ASSERT_EQ(get_scanner_state(0), static_cast<uint32_t>(Scanner_State_Running));
    }
    // A configured receiver on port 1, nothing pending, dead reckoning off.
    void receiver() {
        if (receiver_ <= 0) {
            receiver_ = test_support::start_receiver(box_, {"--baud", "230400", "--configured"});
            ASSERT_GT(receiver_, 0);
            fill_serial_port_table();
            ASSERT_GE(open_serial_ports(), 1);
            ASSERT_EQ(serial_port_update_parameters(1, B230400, 1, 0), 0);
        }
        gps_set_simulate_mode(GPS_SOURCE_RECEIVER, 0);
        gps_request_deadreckoning(0);
        gps_clear_requests_for_test();
    }
    // A uniform target whose gain is 2.0 at sample s, on a unit whose stored
    // row there is 6000 and off: another road than the last measurement's.
    void flatness_target(unsigned s) {
        pru_word_t* ddr = pru_ddr_area();
        for (unsigned i = 0; i < kPruSamplesPerBlock; ++i) pru_store(ddr[i], i == s ? 7500u : 15000u);
        set_flatness_table_entry(0, s, 6000);
        build_flatness(0, 1);
    }
    // A stick holding the packages A and B, the package staged before on
    // board, and unzip held at its start.
    void firmware_packages() {
        const std::string pkg = box_ + "/sim/pkg", fw = box_ + "/home/debian/Firmware_Update";
        if (!unzip_) {
            std::filesystem::create_directories(box_ + "/sim/usb");
            std::filesystem::create_directories(pkg);
            for (const char* name : {"A", "B"}) {
                test_support::write_file(pkg + "/update.bin", std::string("firmware ") + name + "\n");
                test_support::run_output("cd '" + pkg + "' && zip -q ../usb/" + name + ".zip update.bin");
            }
            unzip_.emplace(box_);
        }
        check_usb_drive();
        ASSERT_EQ(get_usb_connected(), 1);
        std::filesystem::remove_all(fw);
        std::filesystem::create_directories(fw);
        test_support::write_file(fw + "/staged_before", "old package\n");
        std::filesystem::remove(box_ + "/sim/unzip.go");
        std::filesystem::remove(box_ + "/sim/unzip.pid");
    }
    bool unpacking() const {
        return unzip_->pid() > 0 && test_support::file_exists(box_ + "/home/debian/Firmware_Update.new/update.bin");
    }

    // ---- end states ----
    std::string file(const char* base) const { return test_support::read_file(box_ + "/home/debian/config_files/" + base + ".txt"); }
    std::string motors() const {
        char t[96];
        snprintf(t, sizeof t, " switches %u travel %.1f %.1f", word(21) & 5u, sim_head_travel_mm(0), sim_head_travel_mm(1));
        return t + file("motor_settings");
    }
    // Running at the mirror's resonance, or the drive as it was left.
    std::string scanners() const {
        char t[96];
        if (get_scanner_state(0) == Scanner_State_Running)
            snprintf(t, sizeof t, " running, at the resonance %d",
                     std::fabs(get_tuned_scanner_freq(0) - scene().resonance_hz[0]) < 1.0f);
        else
            snprintf(t, sizeof t, " state %u period %u power %u loop %u", get_scanner_state(0), get_pwm_tbprd(0),
                     get_pwm_cmp(0) & 0xFFFFu, word(51) & 1u);
        return t;
    }
    // The receiver's actions since the marker, in the order the GPS thread
    // carried them out, as its log tells them: a dead-reckoning switch ("D",
    // which a set-up sends itself), the end of a set-up ("S"), a revert to
    // the factory settings ("F"); then the settings stored. (Not what the
    // simulated receiver took: the link flushes the port before each
    // message, as on the instrument, and a receiver process that a busy
    // machine keeps waiting beyond the 20 ms of an answer loses the bytes it
    // had not read yet.)
    std::string receiver_actions() const {
        const std::string text = log();
        const size_t marker = text.rfind("hand-over marker");
        if (marker == std::string::npos) return "(the marker left the log)";
        std::string out;
        bool saving = false;
        for (const std::string& line : test_support::lines_of(text.substr(marker))) {
            if (contains(line, "GPS Dead Reckoning sending configuration NavX5")) out += "D ";
            else if (contains(line, "GPS done initializing")) out += "S ";
            else if (contains(line, "GPS saving configuration")) saving = true;
            else if (contains(line, "MessageId=0x09")) out += std::exchange(saving, false) ? "" : "F ";
        }
        return out + file("gps_settings");
    }
    // The measurement settings (mode and stored tables) and the correction
    // in force at sample s; the table is the one measured.
    std::string flatness(unsigned s) const {
        EXPECT_EQ(get_flatness_table_entry(0, s), 8190) << "the table measured";
        return file("retro_settings") + " correction " + std::to_string(pru_load(sh_->flatness_correction[0][s]));
    }
    // The staged package's files and texts, and what an unpacking left.
    std::string staged() const {
        const std::string fw = box_ + "/home/debian/Firmware_Update";
        std::string t;
        for (const std::string& f : test_support::files_in(fw)) t += f + ": " + test_support::read_file(fw + "/" + f);
        for (const char* left : {".new", ".zip"})
            if (test_support::file_exists(fw + left)) t += std::string(" left ") + left;
        return t;
    }

    pid_t receiver_ = -1;
    gps_hooks_t gps_hooks_;
    bool receiver_at_once_ = false;   // no receiver: its actions end as they are taken
    std::optional<core_test::HeldUnzip> unzip_;
};

std::string read_back(const std::vector<const char*>& keys) {
    std::string req = R"({"requestProps": [)";
    for (size_t i = 0; i < keys.size(); ++i) req += (i ? ", \"" : "\"") + std::string(keys[i]) + "\"";
    req += "]}";
    std::vector<char> reply(kJsonReplySize);
    lib_get_value(req.c_str(), reply.data());
    return reply.data();
}

// The system messages posted since the marker, newest first, without
// their time stamps.
std::string messages_since(const char* marker) {
    std::string out;
    for (int age = 0; age < 10; ++age) {
        char t[256];
        get_sys_message(t, sizeof t, age);
        if (contains(t, marker)) return out;
        const std::string text = t;
        const size_t stamp_end = text.find(' ', text.find(' ') + 1);   // "YYYY-MM-DD HH:MM:SS "
        out += (stamp_end == std::string::npos ? text : text.substr(stamp_end + 1)) + "; ";
    }
    return out + "(marker left the ring)";
}

struct row_t {
    const char* legend;
    std::function<void()> prepare;
    const char* action;
    const char* later;
    long during_ms;            // asked this long into the action, on the owner's clock (-1: not so)
    std::function<bool()> running;   // or, for an owner without a clock, asked from here while this holds
    std::vector<const char*> keys;
    std::function<std::string()> more;
    std::function<void()> go_on = nullptr;   // lets an action held by prepare go on
};

enum class when_t { after, pending, on_clock, from_here };

std::string write_request(const char* props) { return std::string(R"({"setProps": )") + props + "}"; }
void set(const char* props) { lib_set_value(write_request(props).c_str()); }

TEST_F(HandOverTable, LaterRequestsEndAsAfterTheActionsEnd) {
    const unsigned s = static_cast<unsigned>(pru_grab_start(0)) + 10;   // a sample of the measured window
    const auto flatness_row = [&](const char* legend, const char* later) {
        return row_t{legend, [&] { flatness_target(s); }, R"({"SCFL": 2})", later, 50, nullptr, {"SCFL"},
                     [&] { return flatness(s); }};
    };
    const row_t rows[] = {
        {"halt, then a restart", [&] { scanners_running(); }, R"({"SCHM": 1})", R"({"SCHMx": 0})", 10, nullptr,
         {"SCHM"}, [&] { return scanners(); }},
        {"receiver set-up, then a factory reset and dead reckoning on", [&] { receiver(); }, R"({"GRST": 1})",
         R"({"GRTF": 1, "GDRK": 1})", -1, [] { return gps_setup_running() == 1; }, {},
         [&] { return receiver_actions(); }},
        {"receiver set-up, then synthetic positions", [&] { receiver(); }, R"({"GRST": 1})", R"({"SSGP": 1})", -1,
         [] { return gps_setup_running() == 1; }, {"SSGP"}, [&] { return receiver_actions(); }},
        {"replay, then synthetic positions",
         [&] {
             test_support::write_file(box_ + "/home/debian/USB_Storage/Vantorel_Log/drive.ubx", "no frames needed");
             gps_set_simulate_mode(GPS_SOURCE_SYNTHETIC, 1);
         },
         R"({"GSFN": "drive", "SSGP": 2})", R"({"SSGP": 1})", -1, nullptr, {"SSGP"},
         [&] { return file("gpssim_settings"); }},
        {"replay of a file that is not there, then another name",
         [&] { gps_set_simulate_mode(GPS_SOURCE_SYNTHETIC, 1); }, R"({"GSFN": "gone", "SSGP": 2})",
         R"({"GSFN": "drive"})", -1, nullptr, {"SSGP"}, [&] { return file("gpssim_settings"); }},
        flatness_row("flatness measured, then a mode out of range", R"({"SCFL": 7})"),
        {"firmware staged, then another package", [&] { firmware_packages(); }, R"({"SFWU": "A"})",
         R"({"SFWU": "B"})", -1, [&] { return unpacking(); }, {}, [&] { return staged(); }, [&] { unzip_->release(); }},
    };
    for (const row_t& r : rows) {
        std::string reference;
        for (when_t when : {when_t::after, when_t::pending, when_t::on_clock, when_t::from_here}) {
            if (when == when_t::on_clock && r.during_ms < 0) continue;
            if (when == when_t::from_here && r.running == nullptr) continue;
            const char* how[] = {"after the action", "while pending", "on the owner's clock", "while it runs"};
            SCOPED_TRACE(std::string(r.legend) + ", the later request " + how[static_cast<int>(when)]);
            // An action without a clock of the test's runs its real time: one
            // that ended before the later request was asked (on a busy
            // machine) is run again.
            for (int attempt = 1;; ++attempt) {
                r.prepare();
                if (HasFatalFailure()) return;
                set_sys_message("hand-over marker", SYS_MSG_INFO);
                const auto go_on = [&] {
                    if (r.go_on) r.go_on();
                };
                if (when == when_t::on_clock) {   // before the action: a worker of its own starts it at once
                    ask_later = [&] { set(r.later); };
                    later_asked = false;
                    later_in_ms = r.during_ms;
                }
                set(r.action);
                if (when == when_t::after) {
                    go_on();
                    run_owners();
                }
                if (when == when_t::after || when == when_t::pending) set(r.later);
                if (when == when_t::on_clock) {
                    go_on();
                    run_owners();
                    EXPECT_TRUE(later_asked) << "the action ended first";
                    later_in_ms = -1;
                }
                bool during = true;
                if (when == when_t::from_here) {
                    std::thread owner([&] { run_owners(); });
                    EXPECT_TRUE(wait_for(r.running, 60.0));
                    set(r.later);
                    during = r.running();
                    go_on();
                    owner.join();
                }
                go_on();
                run_owners();
                if (!during && attempt < 5) continue;
                EXPECT_TRUE(during) << "the action ended first, " << attempt << " times";
                break;
            }
            const std::string state =
                read_back(r.keys) + r.more() + " messages: " + messages_since("hand-over marker");
            if (when == when_t::after) reference = state;
            else EXPECT_EQ(state, reference);
        }
    }
}

}  // namespace

namespace {

// ---- random requests during an action, against the order asked -----------------
// Seeded random cases: an action is handed over, and while it is pending or
// half-way through it (on its owner's clock) a client sends a few requests
// of 1 to 8 members each, drawn from the whole write table (every index of
// the indexed keys, every threshold, the receiver's keys) with values that
// change what they set, actions among them. The end state must be that of
// the order asked, where each member is applied alone and each action runs
// to its end before the next member; a calibration asked again while one
// runs is ignored, as during the run. In every other case a second address
// interleaves requests of its own: pages of a key the action reads (written
// with the value it has, so they change nothing the first client reads,
// and many more than one address may hold) and a description, which no
// action reads. The first client's end state is the same (its description
// aside), and none of its writes is refused.
//
// What is compared: every value the get table reads, the settings files,
// the values in force that the get table does not show, the head, the
// scanners, the measured tables in force and the messages posted.

// One member: a key as a request names it, and its value as JSON text.
struct member_t {
    std::string key, value;
};
using request_t = std::vector<member_t>;

std::string request_text(const request_t& r) {
    std::string t = R"({"setProps": {)";
    for (size_t i = 0; i < r.size(); ++i) t += (i ? ", \"" : "\"") + r[i].key + "\": " + r[i].value;
    return t + "}}";
}

// Sends a request as the set port does for a client of the address (the
// address's share of held members, the order of its requests); the
// dispatcher's verdict (0: taken whole).
int send_from(uint32_t address, const std::string& text) {
    log_lines_peer_address(address);
    json_t* parsed = json_loads(text.c_str(), 0, nullptr);
    const int verdict = lib_set_value_json(text, parsed);
    json_decref(parsed);
    log_lines_peer_address(0);
    return verdict;
}

// The key's value as the get table gives it ("" when it has no getter).
std::string value_of(const std::string& key) {
    const std::string reply = read_back({key.c_str()});
    json_t* j = json_loads(reply.c_str(), 0, nullptr);
    json_t* v = json_object_get(json_object_get(j, "responseProps"), key.c_str());
    char* text = v ? json_dumps(v, JSON_ENCODE_ANY) : nullptr;
    std::string out = text ? text : "";
    free(text);
    json_decref(j);
    return out;
}

// The values in force of the keys that the get table does not read.
std::string hidden_value(const std::string& key) {
    char t[320];
    if (key == "GEST") snprintf(t, sizeof t, "%d", gps_get_enable_odo_est());
    else if (key == "GDRK") snprintf(t, sizeof t, "%d", gps_get_deadreckoning());
    else if (key == "GRDT") snprintf(t, sizeof t, "%d", gps_get_recording());
    else if (key == "GCNT") snprintf(t, sizeof t, "%d", gps_get_simulate_count());
    else if (key == "GSED") snprintf(t, sizeof t, "%.9g", static_cast<double>(gps_get_simulate_speed_base_m_per_s()));
    else if (key == "GSFN") snprintf(t, sizeof t, "\"%s\"", gps_get_sim_filename().c_str());
    else if (key == "SKML") snprintf(t, sizeof t, "%d", get_data_kml_enable());
    else if (key == "SSHP") snprintf(t, sizeof t, "%d", get_data_shp_enable());
    else if (key == "SRPM") snprintf(t, sizeof t, "%d", get_data_rpm_enable());
    else return "";
    return t;
}

// What a key reads back: its getter, the thresholds' array, or the value
// in force ("" for a command).
std::string reading(const std::string& key) {
    if (is_threshold_key(key)) return value_of("RTHR");
    const std::string v = value_of(key);
    return v.empty() ? hidden_value(key) : v;
}

// Values other than the current one: an integer becomes 2 or 1 when it is
// 0, else 0 or one more; a real a fortieth or twice itself (1 when 0); a
// text "B"; a threshold's text a number half or one more.
std::vector<std::string> other_values(const std::string& key, const std::string& current) {
    if (is_threshold_key(key)) {
        const std::string line = key + " ";
        std::string n;
        for (const std::string& l : test_support::lines_of(test_support::read_file(
                 std::string(getenv("VANTOREL_ROOT")) + "/home/debian/config_files/retro_settings.txt")))
            if (l.rfind(line, 0) == 0) n = l.substr(line.size());
        const double v = n.empty() ? 0.0 : std::stod(n);
        char a[40], b[40];
        snprintf(a, sizeof a, "\"%g\"", std::floor(v / 2));
        snprintf(b, sizeof b, "\"%g\"", v + 1);
        return {a, b};
    }
    if (current.empty()) return {"1"};
    json_t* v = json_loads(current.c_str(), JSON_DECODE_ANY, nullptr);
    std::vector<std::string> out;
    if (json_is_integer(v)) {
        const json_int_t n = json_integer_value(v);
        out = n == 0 ? std::vector<std::string>{"2", "1"} : std::vector<std::string>{"0", std::to_string(n + 1)};
    } else if (json_is_real(v)) {
        const double r = json_real_value(v);
        char a[32], b[32];
        snprintf(a, sizeof a, "%.9g", r == 0 ? 1.0 : r / 40);
        snprintf(b, sizeof b, "%.9g", r * 2);
        out = {a, b};
    } else {
        out = {"\"B\""};
    }
    json_decref(v);
    return out;
}

// The clock of the flatness measurement and of the calibration: a scan
// each wait. A worker's clock stands while the test runs the other owners
// and while an end is being announced, so that an action the applied
// members start runs only once those after them have been taken.
void measure_clock(long ms) {
    while (!workers_run.load() || calibration_ending() != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    pru_sim_step(1);
    count_down(ms);
}

// The lines of two states that differ, each cut to 300 characters.
std::string differences(const std::string& expected, const std::string& actual) {
    const std::vector<std::string> a = test_support::lines_of(expected), b = test_support::lines_of(actual);
    std::string out;
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::string x = i < a.size() ? a[i] : "(none)", y = i < b.size() ? b[i] : "(none)";
        if (x != y) out += "\n  expected: " + x.substr(0, 300) + "\n  found:    " + y.substr(0, 300);
    }
    return out;
}

struct action_t {
    const char* legend;
    std::function<void()> prepare;
    const char* request;
    long half_ms;            // half-way on the owner's clock
    const char* page_key;    // a key the action reads, for the second address's pages
    int (*busy)();           // whether it is pending or running
};

}  // namespace

TEST_F(HandOverTable, RandomRequestsDuringAnActionEndAsInTheOrderAsked) {
    set_calibration_sleep(measure_clock);
    receiver_at_once_ = true;
    // Every run starts from the same state: the settings as the test found
    // them, the head 2 s of full speed below its switches, the scanners
    // halted, the measured tables those of a road measured nowhere.
    std::vector<std::string> thresholds;
    for (const std::string& l : test_support::lines_of(file("retro_settings")))
        if (l.rfind("RTHR", 0) == 0) thresholds.push_back(l.substr(0, l.find(' ')));
    ASSERT_FALSE(thresholds.empty());
    std::vector<std::pair<std::string, const set_key_t*>> names;
    for (const set_key_t& e : set_key_table()) {
        if (e.match == key_match_t::threshold) {
            for (const std::string& t : thresholds) names.emplace_back(t, &e);
        } else if (e.match == key_match_t::stem) {
            for (int i = 0; i < e.index_count; ++i) names.emplace_back(e.key + std::to_string(i), &e);
        } else {
            names.emplace_back(e.key, &e);
        }
    }
    for (unsigned i = 0; i < kRoadConditionCount; ++i)   // labels that can be written back
        set(("{\"ACL" + std::to_string(i) + "\": \"L" + std::to_string(i) + "\"}").c_str());
    // The baseline, written back before each run in one request: the
    // channel count and the units first, as other values are read in them;
    // the head and the scanners are set by the state each run starts from,
    // the thresholds go back as the settings file has them.
    request_t baseline;
    for (const char* first : {"SNCH", "SUNT"}) baseline.push_back({first, reading(first)});
    for (const auto& [name, e] : names) {
        if (is_threshold_key(name) || name == "SNCH" || name == "SUNT" || name == "SMOE" || name == "SLAL" ||
            name == "SCHM" || reading(name).empty())
            continue;
        baseline.push_back({name, reading(name)});
    }
    for (const std::string& l : test_support::lines_of(file("retro_settings")))
        if (l.rfind("RTHR", 0) == 0) baseline.push_back({l.substr(0, l.find(' ')), "\"" + l.substr(l.find(' ') + 1) + "\""});
    const std::string baseline_text = request_text(baseline);
    std::vector<int32_t> baseline_tables;
    for (uint32_t c = 0; c < kRetroChannels; ++c)
        for (unsigned i = 0; i < kPruSamplesPerBlock; ++i) baseline_tables.push_back(4000 + static_cast<int32_t>((c * 7 + i) % 90));
    const auto restore = [&] {
        halted();
        scanner_reset();   // no fault of a start-up before
        for (uint32_t c = 0, k = 0; c < kRetroChannels; ++c)
            for (unsigned i = 0; i < kPruSamplesPerBlock; ++i) set_flatness_table_entry(c, i, baseline_tables[k++]);
        ASSERT_EQ(send_from(0, baseline_text), 0);
        run_owners();
        lowered(2000);
        pru_sim_set_scene(scene());
        set_lasers_on_off(0);
    };
    const auto state = [&] {
        std::string t;
        for (const auto& [name, e] : names)
            if (!is_threshold_key(name)) t += name + "=" + reading(name) + " ";
        t += "RTHR=" + value_of("RTHR") + " SLLS=" + value_of("SLLS") + " SCPF=" + value_of("SCPF");
        char in_force[96];
        snprintf(in_force, sizeof in_force, "\ninterval %.3f m, odometer start %.3f m", static_cast<double>(get_data_save_interval_m()),
                 gps_get_odometer_start_m());
        t += in_force;
        const std::string dir = box_ + "/home/debian/config_files";
        for (const std::string& f : test_support::files_in(dir)) t += "\n" + f + ": " + test_support::read_file(dir + "/" + f);
        t += "\n" + motors() + scanners() + " correction";
        for (uint32_t c = 0; c < kRetroChannels; ++c)
            for (unsigned i = 0; i < kPruSamplesPerBlock; ++i) t += " " + std::to_string(pru_load(sh_->flatness_correction[c][i]));
        std::vector<std::string> posted;
        const std::string since = messages_since("hand-over marker");
        for (size_t at = 0, end; (end = since.find("; ", at)) != std::string::npos; at = end + 2)
            posted.push_back(since.substr(at, end - at));
        std::sort(posted.begin(), posted.end());
        for (const std::string& m : posted) t += "\n" + m;
        return t;
    };
    // The values to draw: those that change what the key reads from the
    // baseline (a channel's key on a unit of three channels); the actions'
    // values as they ask. A restart and a firmware update are left out (the
    // latter has rows of its own above).
    const std::map<std::string, std::vector<std::string>> asks = {
        {"SMOE", {"1", "0"}}, {"SLAL", {"0", "1"}}, {"SCFL", {"2", "0", "1"}}, {"SCFP", {"1"}},
        {"SCHM", {"0", "1"}}, {"GRST", {"1"}}, {"GRTF", {"1"}}, {"GDRK", {"1", "0"}}};
    const std::map<std::string, std::vector<std::string>> numbers = {
        {"SNCH", {"3", "2"}}, {"RDSI", {"0.5", "2"}}, {"SDUD", {R"(";")", R"("|")"}}, {"SSDC", {"2"}}};
    std::vector<member_t> draws, actions;
    std::string unseen;   // keys whose values this test cannot read back
    restore();
    if (HasFatalFailure()) return;
    for (const auto& [name, e] : names) {
        if (name == "SSHT" || name == "SFWU") continue;
        if (const auto a = asks.find(name); a != asks.end()) {
            for (const std::string& v : a->second) actions.push_back({name, v});
            continue;
        }
        const bool channel = e->match == key_match_t::stem && name.back() > '0';
        if (channel) set(R"({"SNCH": 3})");
        const std::string before = reading(name);
        const auto n = numbers.find(name);
        const std::vector<std::string> values = n != numbers.end() ? n->second : other_values(name, before);
        const auto back = std::find_if(baseline.begin(), baseline.end(), [&](const member_t& m) { return m.key == name; });
        const size_t drawn = draws.size();
        for (const std::string& v : values) {
            set(("{\"" + name + "\": " + v + "}").c_str());
            run_owners();
            if (reading(name) != before) draws.push_back({name, v});
            if (back != baseline.end()) send_from(0, request_text({*back}));   // as it was
        }
        if (draws.size() == drawn) {   // drawn all the same: it goes through the queue
            unseen += name + " ";
            draws.push_back({name, values[0]});
        }
        if (channel) set(R"({"SNCH": 1})");
    }
    restore();
    // The lasers' power as their controller reports it, the camera's
    // recording, the language the language thread takes up later, and
    // three commands: the accelerometer's zero, the video configuration
    // stored and set to its defaults.
    EXPECT_EQ(unseen, "SLAN SLP0 SLP1 SLP2 SACC VIDS VIDD VIDR ") << "keys without a value that changes what they read";

    std::vector<member_t> modes;   // the channel count, the units, the data mode
    std::map<std::string, std::vector<member_t>> grouped;
    for (const member_t& m : draws) {
        (m.key == "SNCH" || m.key == "SUNT" || m.key == "SSDC" ? modes : grouped[m.key.substr(0, 3)]).push_back(m);
    }
    std::vector<std::vector<member_t>> by_key;   // a key's members, its indexes and thresholds together
    for (auto& [stem, members] : grouped) by_key.push_back(std::move(members));

    // A uniform road under lasers: every sample of a scan the same.
    const auto uniform_road = [&] {
        sim_scene_t s = scene();
        s.mirrors_only = false;
        s.stripe_count = 0;
        s.noise = 0;
        pru_sim_set_scene(s);
        set_lasers_on_off(1);
    };
    const action_t kActions[] = {
        {"the homing from a lowered head", [] {}, R"({"SMOE": 1})", 1500, "SLTM", leveling_homing_busy},
        {"levelling off from a levelled head", [&] { levelled(); }, R"({"SLAL": 0})", 2000, "SLTM", leveling_homing_busy},
        {"the flatness measurement", uniform_road, R"({"SCFL": 2})", 500, "SSDS", get_flatness_busy},
        {"a calibration on a bare road", [] {}, R"({"SCFP": 1})", 10000, "RYAR", get_calibration_busy},
        {"the scanners' start-up", [] {}, R"({"SCHM": 0})", 3000, "STHS", scanner_startup_busy},
    };
    constexpr uint32_t kUser = 0x0200007F;        // 127.0.0.2
    constexpr uint32_t kStrangerAt = 0x0300007F;  // 127.0.0.3
    constexpr int kCases = 200;
    for (int n = 0; n < kCases; ++n) {
        std::mt19937 rng(5100 + n);
        const auto pick = [&](size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(rng); };
        const action_t& a = kActions[pick(std::size(kActions))];
        const bool half_way = pick(2) == 1;
        const bool stranger = n % 2 == 1;
        std::vector<request_t> requests(2 + pick(3));
        // The scanners of a unit of more than one channel start in threads
        // of their own on one simulated clock, in an order that differs from
        // run to run: no start-up is drawn after a count above one.
        bool channels = false;
        for (request_t& r : requests) {
            const size_t members = 1 + pick(8);
            while (r.size() < members) {
                // An action a quarter of the time, a mode that later values
                // are read in another quarter, else any key of the table alike.
                const size_t kind = pick(4);
                const std::vector<member_t>& from = kind == 0 ? actions : kind == 1 ? modes : by_key[pick(by_key.size())];
                const member_t& m = from[pick(from.size())];
                if (stranger && (m.key == a.page_key || m.key == "RDSC")) continue;
                if (channels && m.key == "SCHM" && m.value == "0") continue;
                if (std::any_of(r.begin(), r.end(), [&](const member_t& o) { return o.key == m.key; })) continue;
                channels = channels || (m.key == "SNCH" && m.value != "1");
                r.push_back(m);
            }
        }
        std::string legend = std::string("case ") + std::to_string(n) + ": " + a.legend +
                             (half_way ? ", then half-way" : ", then while pending");
        for (const request_t& r : requests) legend += "\n  " + request_text(r);
        SCOPED_TRACE(legend + (stranger ? "\n  beside a second address" : ""));
        const auto begin = [&] {
            restore();
            a.prepare();
            set_sys_message("hand-over marker", SYS_MSG_INFO);
        };

        // The order asked.
        begin();
        if (HasFatalFailure()) return;
        set(a.request);
        run_owners();
        const std::string action_alone = state();
        bool calibrating = std::string(a.request) == R"({"SCFP": 1})";
        for (const request_t& r : requests)
            for (const member_t& m : r) {
                if (m.key == "SCFP" && std::exchange(calibrating, true)) continue;   // ignored while one runs
                set(("{\"" + m.key + "\": " + m.value + "}").c_str());
                run_owners();
            }
        const std::string reference = state();
        EXPECT_NE(reference, action_alone) << "the case changes nothing";

        // The requests while the action is pending or half-way.
        begin();
        // The second address's pages: 16,000 members in pages of 1,000 to
        // 10, spread over the first's requests, and before each request of
        // the first after its first, pages of one member until one is refused.
        const std::string page_value = value_of(a.page_key);
        const auto page_of = [&](int size) {
            std::string page = "{\"setProps\": {";
            for (int i = 0; i < size; ++i)
                page += (i ? ", \"" : "\"") + std::string(a.page_key) + std::to_string(i) + "\": " + page_value;
            return page + "}}";
        };
        std::vector<std::string> pages;
        for (const auto& [count, size] : {std::pair{15, 1000}, {9, 100}, {10, 10}}) pages.insert(pages.end(), count, page_of(size));
        const std::string one = page_of(1);
        std::vector<int> verdicts;
        const auto ask = [&] {
            for (size_t i = 0; i < requests.size(); ++i) {
                for (size_t p = pages.size() * i / requests.size(); stranger && p < pages.size() * (i + 1) / requests.size(); ++p)
                    send_from(kStrangerAt, pages[p]);
                for (int p = 0; stranger && i > 0 && p < 20000 && a.busy() != 0 && send_from(kStrangerAt, one) == 0; ++p) {
                }
                if (stranger) send_from(kStrangerAt, R"({"setProps": {"RDSC": "ui-)" + std::to_string(i) + "\"}}");
                verdicts.push_back(send_from(kUser, request_text(requests[i])));
            }
        };
        if (half_way) {
            ask_later = ask;
            later_asked = false;
            later_in_ms = a.half_ms;
        }
        set(a.request);
        if (!half_way) ask();
        run_owners();
        later_in_ms = -1;
        EXPECT_TRUE(!half_way || later_asked) << "the action ended first";
        EXPECT_EQ(verdicts, std::vector<int>(requests.size(), 0)) << "a request of the user was refused";
        if (stranger) {   // the second address's description, as the baseline has it
            const auto at = std::find_if(baseline.begin(), baseline.end(), [](const member_t& m) { return m.key == "RDSC"; });
            ASSERT_NE(at, baseline.end());
            set(("{\"RDSC\": " + at->value + "}").c_str());
        }
        const std::string end = state();
        EXPECT_TRUE(end == reference) << differences(reference, end);
        if (HasFailure()) break;   // one case's trace is enough to read
    }
    set_calibration_sleep(count_down);
}

// What a member sets is in force for the members after it: during a
// flatness measurement, the units wait for it, and so do the distances
// after them (in the new units), though no action reads those.
TEST_F(HandOverTable, ValuesAfterAHeldMemberAreTakenInWhatItSets) {
    set_calibration_sleep(measure_clock);
    set(R"({"SCFL": 2, "SUNT": 1, "RDSI": 1, "GSTR": 10})");
    EXPECT_EQ(read_back({"SUNT", "GSTR"}), R"({"responseProps": {"SUNT": 0, "GSTR": 0.0}})") << "during the measurement";
    run_owners();
    EXPECT_EQ(read_back({"SCFL", "SUNT", "GSTR"}), R"({"responseProps": {"SCFL": 1, "SUNT": 1, "GSTR": 10.0}})");
    EXPECT_NEAR(get_data_save_interval_m(), 1609.344, 0.01);   // a mile
    EXPECT_NEAR(gps_get_odometer_start_m(), 16093.44, 0.1);   // ten miles
    set_calibration_sleep(count_down);
}

namespace {

// The handed-over actions busy at each tick of an owner's clock: the
// action that ticks, and any other (its own busy query is not asked
// within its run, where the owner holds its locks).
std::mutex ticks_mutex;
std::set<std::string> tick_states;
void note_tick(const std::string& ticking) {
    std::string busy = ticking;
    if (ticking != "homing" && leveling_homing_busy()) busy += " homing";
    if (ticking != "flatness" && get_flatness_busy()) busy += " flatness";
    if (ticking != "calibration" && get_calibration_busy()) busy += " calibration";
    if (gps_requests_busy()) busy += " receiver";
    std::lock_guard<std::mutex> lock(ticks_mutex);
    tick_states.insert(busy);
}

}  // namespace

// An action asked while another is pending or running starts once that one
// has ended, in the order asked: a measurement, a calibration and a set-up
// of the receiver asked while a homing is pending each run alone. The
// scanners' start-up, which runs beside the set port, holds up none.
TEST_F(HandOverTable, AnActionAskedDuringAnotherStartsWhenThatHasEnded) {
    set_calibration_sleep([](long ms) {   // the calibration's and the measurement's
        note_tick(get_calibration_busy() ? "calibration" : "flatness");
        measure_clock(ms);
    });
    motors_set_pause([](long ms) {
        note_tick("homing");
        motor_clock(ms);
    });
    receiver_at_once_ = true;
    lowered(1000);
    tick_states.clear();
    for (const char* asked : {R"({"SMOE": 1})", R"({"SCFL": 2})", R"({"SCFP": 1})", R"({"GRST": 1})"}) set(asked);
    EXPECT_EQ(leveling_homing_busy() + get_flatness_busy() + get_calibration_busy() + gps_requests_busy(), 1);
    run_owners();
    EXPECT_EQ(tick_states, (std::set<std::string>{"homing", "flatness", "calibration"}));
    EXPECT_TRUE(contains(log(), "Channel 0 calibrate FAIL")) << "the calibration ran";

    halted();
    set(R"({"SCHM": 0})");
    ASSERT_EQ(scanner_startup_busy(), 1);
    set(R"({"SCFL": 2})");
    EXPECT_EQ(get_flatness_busy(), 1) << "a measurement during the scanners' start-up";
    run_owners();
    motors_set_pause(motor_clock);
    set_calibration_sleep(count_down);
}

// Once the stop has begun, a write is applied whole (the flatness modes 0
// and 1 need no worker) or, when a member asks for what can no longer
// start, refused whole with a log line; so is a request held before the
// stop behind an action that the stop ends, and what waits for the
// receiver is applied once the stop has reached it.
TEST_F(HandOverTable, DuringTheStopAWriteIsAppliedWholeOrRefusedWhole) {
    set_calibration_sleep(measure_clock);
    set(R"({"SCFL": 1, "SSDC": 0})");
    set(R"({"SCFP": 1})");
    set(R"({"SSDC": 2, "SCFL": 2})");   // held behind the calibration
    workers_run = true;
    shutdown_calibration();
    workers_run = false;
    set_calibration_sleep(count_down);
    EXPECT_EQ(read_back({"SCFL", "SSDC"}), R"({"responseProps": {"SCFL": 1, "SSDC": 0}})");
    EXPECT_TRUE(contains(log(), "lib_set_value() refused: SCFL cannot start while the daemon stops, the 2 members of "
                                "its request that waited are not applied"));
    set(R"({"SCFL": 0, "RPMD": 2.5})");
    EXPECT_EQ(read_back({"SCFL", "RPMD"}), R"({"responseProps": {"SCFL": 0, "RPMD": 2.5}})");
    EXPECT_TRUE(contains(file("retro_settings"), "\nSCFL 0\n"));
    EXPECT_TRUE(contains(file("retro_settings"), "\nRPMD 2.500000\n"));
    // The calibration's pass flag is left as an earlier calibration left it.
    const std::string before = read_back({"SCFL", "RPMD", "SCPF"});
    ASSERT_TRUE(contains(before, R"("SCFL": 0, "RPMD": 2.5)")) << before;
    for (const char* asks : {R"({"RPMD": 3.0, "SCFL": 2})", R"({"SCFP": 1, "RPMD": 3.0})"}) {
        set(asks);
        EXPECT_EQ(read_back({"SCFL", "RPMD", "SCPF"}), before) << asks;
    }
    EXPECT_EQ(get_flatness_busy() + get_calibration_busy(), 0);
    EXPECT_TRUE(contains(file("retro_settings"), "\nRPMD 2.500000\n"));
    const std::string logged = log();
    EXPECT_TRUE(contains(logged, "lib_set_value() refused: SCFL cannot start while the daemon stops, nothing changed"));
    EXPECT_TRUE(contains(logged, "lib_set_value() refused: SCFP cannot start while the daemon stops, nothing changed"));
    // An update ended by the stop: a request asking for one changes nothing.
    shutdown_firmware_update();
    set(R"({"RPMD": 3.0, "SFWU": "A"})");
    EXPECT_EQ(read_back({"RPMD"}), R"({"responseProps": {"RPMD": 2.5}})");
    EXPECT_TRUE(contains(log(), "lib_set_value() refused: SFWU cannot start while the daemon stops, nothing changed"));
    resume_firmware_updates();
    calibration_clear_stop_for_test();
    // A receiver's action asked before the stop no longer runs: what waited
    // for it is applied when the stop reaches the GPS thread.
    set(R"({"GRST": 1})");
    set(R"({"SSGP": 1})");
    EXPECT_EQ(read_back({"SSGP"}), R"({"responseProps": {"SSGP": 0}})");
    shutdown_gps();
    EXPECT_EQ(read_back({"SSGP"}), R"({"responseProps": {"SSGP": 1}})");
    gps_clear_stop_for_test();
}

// A client that writes what a long action reads faster than it ends fills
// no memory and refuses no other client's writes: past its address's share
// its requests that would wait are refused whole, with a line, while
// another address's are held, and a write that waits for nothing applies
// at once. What was held applies in the order asked when the action ends,
// and so does a write asked after that. At most 64 addresses hold members.
TEST_F(HandOverTable, HeldMembersAreBoundedForEachAddress) {
    constexpr uint32_t kFlooder = 0x0300007F, kUser = 0x0200007F;   // 127.0.0.3, 127.0.0.2
    constexpr uint32_t kNewcomer = 0x0106007F;                        // 127.0.6.1
    lowered(1000);
    set(R"({"SMOE": 1})");   // the homing pending: the levelling's pass has not run
    ASSERT_EQ(leveling_homing_busy(), 1);
    // Pages of a thousand members, each with a speed of its own.
    auto page = [](int n) {
        std::string p = R"({"setProps": {"SMVL": 0.)" + std::to_string(n);
        for (int i = 0; i < 999; ++i) p += R"(, "SMAC)" + std::to_string(i) + R"(": 30)";
        return p + "}}";
    };
    int sent = 1;
    for (; sent <= 9 && send_from(kFlooder, page(sent)) == 0; ++sent) {
    }
    ASSERT_LE(sent, 9) << "every request was held";
    EXPECT_GE(sent - 1, 3) << "the share leaves room for pages of settings";
    EXPECT_TRUE(contains(log(), "would pass its share, nothing changed"));
    EXPECT_EQ(send_from(kUser, page(9)), 0);
    EXPECT_EQ(send_from(kNewcomer, R"({"setProps": {"RDSC": "ui-1"}})"), 0);
    EXPECT_EQ(read_back({"RDSC", "SMVL"}), R"({"responseProps": {"RDSC": "ui-1", "SMVL": 4.0}})");
    run_owners();
    EXPECT_EQ(leveling_homing_busy(), 0);
    EXPECT_EQ(read_back({"SMVL", "SMAC"}), R"({"responseProps": {"SMVL": 0.9, "SMAC": 30.0}})");
    EXPECT_EQ(send_from(kFlooder, R"({"setProps": {"SMAC": 35}})"), 0);
    EXPECT_EQ(read_back({"SMAC"}), R"({"responseProps": {"SMAC": 35.0}})");

    set(R"({"SMOE": 1})");
    for (uint32_t a = 1; a <= 64; ++a)   // 127.0.5.1 to 127.0.5.64
        EXPECT_EQ(send_from(0x0005007F | (a << 24), R"({"setProps": {"SMAC": 40}})"), 0);
    EXPECT_EQ(send_from(kNewcomer, R"({"setProps": {"SMAC": 45}})"), -1);
    EXPECT_TRUE(contains(log(), "lib_set_value() refused: 64 addresses have members waiting for actions to end, nothing changed"));
    EXPECT_EQ(send_from(kNewcomer, R"({"setProps": {"RDSC": "ui-2"}})"), 0);   // waits for nothing
    run_owners();
    EXPECT_EQ(read_back({"SMAC", "RDSC"}), R"({"responseProps": {"SMAC": 40.0, "RDSC": "ui-2"}})");
}
