// The actions a write request hands to their owners' threads: a later
// request asked while the action is pending (before the owner's pass; at
// once for an owner with a worker of its own) or running (on the owner's
// clock, or from another thread for an owner without one) ends in the same
// state as the action run to its end, then the request. One table is
// generated from the daemon's write table (every key, after every action
// that runs on a clock of the test's); the rows written out below cover
// what it cannot: the receiver's actions, which take their real time, the
// firmware update, a halt of running scanners, the positions' source, and
// requests of more than one member or of a value out of range.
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
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <vector>

#include "core/conf_hardware.h"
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
#include "positioning/ubx.h"
#include "remote/lib_functions.h"

namespace {

using test_support::contains;

// The later request, asked on an owner's clock once the action has run
// for later_in_ms of it (-1: not asked that way): from a thread of its own,
// as the set port asks it, while the owner's clock stands.
long later_in_ms = -1;
std::string later_request;
bool later_asked = false;

void count_down(long ms) {
    if (later_in_ms < 0 || (later_in_ms -= ms) > 0) return;
    later_in_ms = -1;
    std::thread([] { lib_set_value(later_request.c_str()); }).join();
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

// The receiver's record reduced to the configuration that stands: the last
// set-up ("S") or revert to factory settings ("F"), and the last
// dead-reckoning switch after it ("D+", "D-"; a set-up sends one itself).
std::string receiver_state(const std::string& rx_log) {
    std::string base = "none", dr;
    for (const std::string& line : test_support::lines_of(rx_log)) {
        std::vector<unsigned> b;
        std::istringstream in(line);
        for (unsigned v; in >> std::hex >> v;) b.push_back(v);
        if (b.size() < 8 || b[2] != 0x06) continue;
        if (b[3] == 0x24) base = "S", dr.clear();
        else if (b[3] == 0x09 && b[6] == 0xFF) base = "F", dr.clear();
        else if (b[3] == 0x23 && b.size() >= 6 + 40 + 2) dr = b[6 + 39] != 0 ? " D+" : " D-";
    }
    return base + dr;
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
    }
    void TearDown() override {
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
                EXPECT_TRUE(wait_for([&] { return busy() == 0; }, 30.0));
                return ran;
            },
            [] { return leveling_run_requests(); },
            [] { return scanner_run_requests(); },
            [] { return gps_run_requests(); },
            [] {
                gps_sim_run_requests();
                return 0;
            },
            [] {   // the per-scan thread's step, after a mode change's wait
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
            receiver_ = test_support::start_receiver(box_, {"--baud", "230400", "--configured", "--log", box_ + "/sim/rx.log"});
            ASSERT_GT(receiver_, 0);
            fill_serial_port_table();
            ASSERT_GE(open_serial_ports(), 1);
            ASSERT_EQ(serial_port_update_parameters(1, B230400, 1, 0), 0);
        }
        gps_set_simulate_mode(GPS_SOURCE_RECEIVER, 0);
        gps_request_deadreckoning(0);
        gps_clear_requests_for_test();
        test_support::write_file(box_ + "/sim/rx.log", "");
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
    // Once the receiver has taken what it was sent (it may log the last
    // frame after the sender stopped waiting for its answer).
    std::string receiver_took(const std::string& want) const {
        const std::string rx = box_ + "/sim/rx.log";
        wait_for([&] { return receiver_state(test_support::read_file(rx)) == want; }, 10.0);
        return receiver_state(test_support::read_file(rx)) + " " + file("gps_settings");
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
         [&] { return receiver_took("F D+"); }},
        {"receiver set-up, then synthetic positions", [&] { receiver(); }, R"({"GRST": 1})", R"({"SSGP": 1})", -1,
         [] { return gps_setup_running() == 1; }, {"SSGP"}, [&] { return receiver_took("S"); }},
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
            r.prepare();
            if (HasFatalFailure()) return;
            set_sys_message("hand-over marker", SYS_MSG_INFO);
            const auto go_on = [&] {
                if (r.go_on) r.go_on();
            };
            if (when == when_t::on_clock) {   // before the action: a worker of its own starts it at once
                later_request = write_request(r.later);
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
            if (when == when_t::from_here) {
                std::thread owner([&] { run_owners(); });
                EXPECT_TRUE(wait_for(r.running, 30.0));
                set(r.later);
                EXPECT_TRUE(r.running()) << "the action ended first";
                go_on();
                owner.join();
            }
            go_on();
            run_owners();
            const std::string state =
                read_back(r.keys) + r.more() + " messages: " + messages_since("hand-over marker");
            if (when == when_t::after) reference = state;
            else EXPECT_EQ(state, reference);
        }
    }
}

}  // namespace

namespace {

// ---- the table generated from the write table ----------------------------------
// For each action handed over, and every key of the daemon's write table
// with a value other than the one it has once the action has ended: the key
// written in the same request as the action, and half-way through it (on
// the owner's clock, or from here while it runs), ends in the same state as
// the action run to its end, then the key.

// The name a request gives an entry of the write table.
std::string key_name(const set_key_t& e) {
    if (e.match == key_match_t::stem) return std::string(e.key) + "0";
    if (e.match == key_match_t::threshold) return "RTHRWhiteGoodmin";
    return e.key;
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

// Values other than the current one, tried in turn until one changes what
// the key reads: an integer becomes 2 or 1 when it is 0, else 0 or one
// more; a real becomes a fortieth or twice itself (1 when 0); a text "B";
// a key without a getter 1.
std::vector<std::string> other_values(const std::string& current) {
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
    } else if (json_is_string(v)) {
        out = {"\"B\""};
    } else {
        out = {"1"};
    }
    json_decref(v);
    return out;
}

// The clock of the flatness measurement and of the calibration: a scan
// each wait.
void measure_clock(long ms) {
    pru_sim_step(1);
    count_down(ms);
}

struct action_t {
    const char* legend;
    std::function<void()> prepare;
    const char* request;
    long half_ms;                    // half-way on the owner's clock (-1: not so)
    std::function<bool()> running;   // or, without a clock, asked from here while this holds
    std::function<std::string()> more;
    std::function<void()> go_on = nullptr;
    // The action whose own key its owner ignores while it runs (a second
    // calibration asked during one is ignored, as the calibration is built).
    uint32_t ignores_own = 0;
};

}  // namespace

TEST_F(HandOverTable, EveryKeyWrittenDuringAnActionEndsAsAfterIt) {
    // What every run compares: the settings as the get table reads them, the
    // levelling and calibration status, the settings files, the head, the
    // scanners, the flatness correction and the messages posted.
    std::vector<std::string> keys;
    for (const set_key_t& e : set_key_table()) keys.push_back(key_name(e));
    for (const char* k : {"SLLS", "SCPF"}) keys.emplace_back(k);
    const auto state = [&](const action_t& a) {
        std::string t;
        for (const std::string& k : keys) t += k + "=" + value_of(k) + " ";
        const std::string dir = box_ + "/home/debian/config_files";
        for (const std::string& f : test_support::files_in(dir)) t += "\n" + f + ": " + test_support::read_file(dir + "/" + f);
        t += "\n" + motors() + scanners() + " correction";
        for (unsigned i = 0; i < kPruSamplesPerBlock; ++i) t += " " + std::to_string(pru_load(sh_->flatness_correction[0][i]));
        std::vector<std::string> posted;
        const std::string since = messages_since("hand-over marker");
        for (size_t at = 0, end; (end = since.find("; ", at)) != std::string::npos; at = end + 2)
            posted.push_back(since.substr(at, end - at));
        std::sort(posted.begin(), posted.end());
        for (const std::string& m : posted) t += "\n" + m;
        return t + (a.more ? "\n" + a.more() : "");
    };
    // A uniform road under lasers: every sample of a scan the same.
    const auto uniform_road = [&] {
        sim_scene_t s = scene();
        s.mirrors_only = false;
        s.stripe_count = 0;
        s.noise = 0;
        pru_sim_set_scene(s);
        set_lasers_on_off(1);
        data_set_simulate_mode(0, 1);
    };
    const action_t actions[] = {
        {"the homing from a lowered head", [&] { lowered(4000); }, R"({"SMOE": 1})", 1500, nullptr, nullptr},
        {"levelling off from a levelled head", [&] { levelled(); }, R"({"SLAL": 0})", 2000, nullptr, nullptr},
        {"the flatness measurement", uniform_road, R"({"SCFL": 2})", 500, nullptr, nullptr},
        {"a calibration on a bare road", [&] { pru_sim_set_scene(scene()); }, R"({"SCFP": 1})", 10000, nullptr, nullptr,
         nullptr, kReadByCalibration},
        {"the scanners' start-up", [&] { halted(); }, R"({"SCHM": 0})", 3000, nullptr, nullptr},
        {"the sine field", [&] { data_set_simulate_mode(0, 1); }, R"({"SSDC": 2})", -1, nullptr, nullptr},
    };
    set_calibration_sleep(measure_clock);
    for (const action_t& a : actions) {
        for (const set_key_t& e : set_key_table()) {
            // What the receiver is asked takes its real time (seconds a
            // set-up, with no clock of the test's): its rows are written out.
            if ((e.reads & kReadByReceiver) != 0 || (e.owns & a.ignores_own) != 0) continue;
            const std::string key = key_name(e);
            SCOPED_TRACE(std::string(a.legend) + ", then " + key);
            const std::string original = value_of(key);
            const auto restore = [&] {
                if (!original.empty()) set(("{\"" + key + "\": " + original + "}").c_str());
                run_owners();
                // The levelling thread starts again: its rings hold what the
                // key's value before made of the heights.
                pru_store(sh_->simulate_mode, 1u);
                leveling_thread_begin();
                pru_store(sh_->simulate_mode, 0u);
            };
            const auto begin = [&] {
                restore();
                a.prepare();
                set_sys_message("hand-over marker", SYS_MSG_INFO);
            };
            const auto go_on = [&] {
                if (a.go_on) a.go_on();
            };
            // The reference, and the value: one that changes what the key reads.
            std::string value, reference;
            {
                begin();
                if (HasFatalFailure()) return;
                set(a.request);
                go_on();
                run_owners();
                const std::string before = value_of(key);
                const std::vector<std::string> values = other_values(before);
                for (size_t i = 0; i < values.size(); ++i) {
                    value = values[i];
                    if (i > 0) {   // the one before changed nothing
                        begin();
                        set(a.request);
                        go_on();
                        run_owners();
                    }
                    set(("{\"" + key + "\": " + value + "}").c_str());
                    run_owners();
                    if (value_of(key) != before) break;
                }
                reference = state(a);
            }
            const std::string member = "\"setPropsLater\": {\"" + key + "\": " + value + "}";
            SCOPED_TRACE("the value " + value);
            {   // in the same request
                SCOPED_TRACE("in the same request");
                begin();
                const std::string both = std::string("{\"setProps\": ") + a.request + ", " + member + "}";
                lib_set_value(both.c_str());
                go_on();
                run_owners();
                EXPECT_EQ(state(a), reference);
            }
            if (a.half_ms >= 0) {
                SCOPED_TRACE("half-way, on the owner's clock");
                begin();
                later_request = "{" + member + "}";
                later_asked = false;
                later_in_ms = a.half_ms;
                set(a.request);
                go_on();
                run_owners();
                EXPECT_TRUE(later_asked) << "the action ended first";
                later_in_ms = -1;
                if (!later_asked) lib_set_value(later_request.c_str());
                run_owners();
                EXPECT_EQ(state(a), reference);
            } else if (a.running) {
                SCOPED_TRACE("half-way, from here while it runs");
                begin();
                set(a.request);
                std::thread owner([&] { run_owners(); });
                EXPECT_TRUE(wait_for(a.running, 30.0));
                lib_set_value(("{" + member + "}").c_str());
                go_on();
                owner.join();
                run_owners();
                EXPECT_EQ(state(a), reference);
            }
            restore();   // the next key's runs start where this one's did
        }
    }
    set_calibration_sleep(count_down);
}

// Once the stop has begun, a write is applied whole (the flatness modes 0
// and 1 need no worker) or, when a member asks for what can no longer
// start, refused whole with a log line.
TEST_F(HandOverTable, DuringTheStopAWriteIsAppliedWholeOrRefusedWhole) {
    set(R"({"SCFL": 1})");
    shutdown_calibration();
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
}

// A client that writes what a long action reads faster than it ends fills
// no memory: past a bound its requests are refused whole, with a line; what
// was held still applies in order when the action ends, and so does a write
// asked after that.
TEST_F(HandOverTable, MembersHeldBehindAnActionAreBounded) {
    lowered(1000);
    set(R"({"SMOE": 1})");   // the homing pending: the levelling's pass has not run
    ASSERT_EQ(leveling_homing_busy(), 1);
    // Pages of one key four thousand times, each with a speed of its own.
    auto page = [](int n) {
        std::string p = R"({"SMVL": )" + std::to_string(n);
        for (int i = 0; i < 4000; ++i) p += R"(, "SMAC)" + std::to_string(i) + R"(": 30)";
        return p + "}";
    };
    int sent = 1;
    for (; sent <= 10 && !contains(log(), "members wait for actions to end, nothing changed"); ++sent)
        set(page(sent).c_str());
    ASSERT_LE(sent, 10) << "every request was held";
    const int last_taken = sent - 2;
    EXPECT_GE(last_taken, 4) << "the bound leaves room for pages of settings";
    run_owners();
    EXPECT_EQ(leveling_homing_busy(), 0);
    EXPECT_EQ(read_back({"SMVL", "SMAC"}),
              R"({"responseProps": {"SMVL": )" + std::to_string(last_taken) + R"(.0, "SMAC": 30.0}})");
    set(R"({"SMAC": 35})");
    EXPECT_EQ(read_back({"SMAC"}), R"({"responseProps": {"SMAC": 35.0}})");
}
