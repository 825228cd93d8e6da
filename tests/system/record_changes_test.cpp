// What a crew changes during a recording reaches the data files: a change of
// the stripe type or of the colour set closes the interval with a record,
// every button switched has its record, and a language changed in the
// middle of a file set never sends the translators to a file that is not
// there. Also the firmware package names a crew may give.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "test_support.h"

using namespace std::chrono_literals;
using harness::Daemon;
using harness::Receiver;
using harness::Sandbox;
using harness::set_props;
using test_support::contains;
using test_support::split;

namespace {

std::vector<std::string> data_lines_of(const std::string& text) {
    std::vector<std::string> lines = test_support::lines_of(text);
    lines.erase(lines.begin(), lines.begin() + std::min<size_t>(27, lines.size()));   // the 27 header lines
    return lines;
}

void start_daemon_and_wait(const Sandbox& box, Daemon& d) {
    ASSERT_TRUE(harness::wait_until([&] { return contains(d.stdout_text(), "Ports Ready"); }, 60s)) << box.log();
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.log(), "Successful GPS Odometer parse read"); }, 60s))
        << box.log();
}

}  // namespace

TEST(RecordChanges, EveryChangeHasItsRecordAndTheTranslatorsGetFilesThatExist) {
    Sandbox box;
    harness::prepare_recording_sandbox(box);
    Receiver rx(box, {"--speed", "20", "--start", "2024-05-01 10:00:00"});
    ASSERT_TRUE(rx.linked());
    Daemon d(box, {}, box.path("sim/bin"));
    start_daemon_and_wait(box, d);

    // A record every 40 m (2 s), a new file set after 9 records.
    ASSERT_TRUE(set_props(R"({"RDSI": 0.04, "SDMX": 8, "RDSF": "Changes"})"));
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.log(), "set_data_save_interval_m(0.040000,1)"); }, 60s));
    ASSERT_TRUE(set_props(R"({"RCCO": 2})"));
    ASSERT_TRUE(harness::wait_until(
        [&] { return contains(box.log(), "from Recording_State_Stopped to Recording_State_Active"); }, 60s));
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(set_props(R"({"AST2": 1})"));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(set_props(R"({"RPFC": 1})"));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(set_props(R"({"ACN1": 1, "ACN4": 1})"));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(set_props(R"({"SLAN": "de-DE"})"));
    const std::string data_dir = box.path("sim/usb/Vantorel_Data");
    auto set_names = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(data_dir, ec)) {
            const std::string n = e.path().filename();
            if (n.rfind("Changes_", 0) == 0 && n.ends_with(".csv") && !contains(n, "_RPM") && !contains(n, "-EN"))
                names.push_back(n);
        }
        std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        return names;
    };
    ASSERT_TRUE(harness::wait_until([&] { return set_names().size() == 2; }, 60s)) << box.log();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(set_props(R"({"RCCO": 0})"));
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.log(), "Data Recording Stopped"); }, 60s)) << box.log();
    // Both sets are finished: one translator line per program and set.
    ASSERT_TRUE(harness::wait_until([&] { return test_support::count_of(box.read("sim/translators.log"), "\n") >= 4; },
                                    60s))
        << box.read("sim/translators.log");

    const std::vector<std::string> sets = set_names();
    ASSERT_EQ(sets.size(), 2u);
    const std::vector<std::string> lines = data_lines_of(box.read("sim/usb/Vantorel_Data/" + sets[0]));
    ASSERT_GE(lines.size(), 9u);

    // Numbered records in order; the stripe-type and colour-set changes each
    // wrote an extra record at the due point, so exactly two records share
    // their odometer with the next one.
    std::vector<std::vector<std::string>> numbered;
    std::vector<std::string> buttons;
    for (const std::string& l : lines) {
        std::vector<std::string> f = split(l);
        ASSERT_EQ(f.size(), 35u) << l;
        if (!f[0].empty() && f[0][0] == '(') buttons.push_back(f[0] + " " + f[34]);
        else numbered.push_back(f);
    }
    int same_odometer = 0;
    size_t type_change = 0;
    for (size_t i = 0; i < numbered.size(); ++i) {
        EXPECT_EQ(numbered[i][0], std::to_string(i));
        if (i + 1 < numbered.size() && numbered[i][1] == numbered[i + 1][1] && i > 0) {
            ++same_odometer;
            if (type_change == 0) type_change = i;
        }
    }
    EXPECT_EQ(same_odometer, 2) << box.read("sim/usb/Vantorel_Data/" + sets[0]);
    ASSERT_GT(type_change, 0u);
    for (size_t i = 0; i < numbered.size(); ++i)
        EXPECT_EQ(numbered[i][33], i <= type_change ? "Single_Solid" : "Double_Solid") << "record " << i;
    // Two buttons switched in one request: two records, in index order.
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0].substr(0, 22), "(Road Condition Start)");
    EXPECT_EQ(buttons[1].substr(0, 22), "(Road Condition Start)");

    // The first set was started in English: no copy, its own file
    // translated; the second was started in German: its copy translated.
    EXPECT_FALSE(std::filesystem::exists(data_dir + "/" + sets[0].substr(0, sets[0].size() - 4) + "-EN.csv"));
    EXPECT_TRUE(std::filesystem::exists(data_dir + "/" + sets[1].substr(0, sets[1].size() - 4) + "-EN.csv"));
    int translated = 0;
    std::istringstream calls(box.read("sim/translators.log"));
    for (std::string call; std::getline(calls, call);) {
        for (const std::string& arg : split(call, '\t')) {
            if (!arg.ends_with(".csv")) continue;
            ++translated;
            EXPECT_TRUE(std::filesystem::exists(arg)) << call;
        }
    }
    EXPECT_EQ(translated, 4);
}

TEST(RecordChanges, ANewIntervalIsNeverAheadOfTheRoadAndTheOdometerNeverGoesBack) {
    Sandbox box;
    harness::prepare_recording_sandbox(box);
    Receiver rx(box, {"--speed", "20", "--start", "2024-05-01 10:00:00", "--sent", box.path("sim/sent.log")});
    ASSERT_TRUE(rx.linked());
    Daemon d(box, {}, box.path("sim/bin"));
    start_daemon_and_wait(box, d);
    auto odometer_km = [] {
        const std::string v = harness::get_value("GODO");
        return atof(v.c_str() + (v.empty() || v[0] != '"' ? 0 : 1));
    };

    // A record every 100 m, then every 10 m from 180 m on (the crew's 1 km
    // to 0.1 km at 1.8 km, in a tenth of the distance), for 80 m from where
    // the change took effect (on a slow machine the daemon takes it later).
    ASSERT_TRUE(set_props(R"({"RDSI": 0.1, "RDSF": "Interval"})"));
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.log(), "set_data_save_interval_m(0.100000,1)"); }, 60s));
    ASSERT_TRUE(set_props(R"({"RCCO": 2})"));
    ASSERT_TRUE(harness::wait_until(
        [&] { return contains(box.log(), "from Recording_State_Stopped to Recording_State_Active"); }, 60s));
    ASSERT_TRUE(harness::wait_until([&] { return odometer_km() >= 0.180; }, 60s)) << odometer_km();
    ASSERT_TRUE(set_props(R"({"RDSI": 0.01})"));
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.log(), "set_data_save_interval_m(0.010000,1)"); }, 60s));
    const double changed_km = odometer_km();
    ASSERT_TRUE(harness::wait_until([&] { return odometer_km() >= changed_km + 0.080; }, 60s)) << odometer_km();
    ASSERT_TRUE(set_props(R"({"RCCO": 0})"));
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.log(), "Data Recording Stopped"); }, 60s)) << box.log();

    // The file is finished once the translators were sent to it.
    ASSERT_TRUE(harness::wait_until([&] { return test_support::count_of(box.read("sim/translators.log"), "\n") >= 2; },
                                    60s)) << box.read("sim/translators.log");
    const std::vector<std::string> names = harness::data_file_names(box, "Interval");
    ASSERT_EQ(names.size(), 1u);
    const std::vector<std::string> lines = data_lines_of(box.read("sim/usb/Vantorel_Data/" + names[0]));
    ASSERT_GE(lines.size(), 8u);
    // Each record's odometer against the road driven up to its position
    // (the receiver drives due east from the recording's first record). The
    // odometer moves in the receiver's steps (whole metres, 4 m at 5 Hz) and
    // the position in its high-rate fixes (HNR-PVT, 1 m apart); a record
    // shows the last fix the daemon had taken, and its odometer can be no
    // later than the NAV-ODO the receiver sent before its next fix. So a
    // record stands at most where the receiver's next fix does, with 6 m for
    // the odometer's steps and where it was reset; that holds however late
    // the receiver's messages came (a receiver held up sends a NAV-ODO far on
    // before its next fix). A record due at the old interval's next point
    // would lead by 10 m or more.
    const std::vector<std::string> first = split(lines.front());
    ASSERT_EQ(first[1], "0.000");
    const double lat0 = std::stod(first[4]);
    const double lon0 = std::stod(first[5]);
    auto driven_m = [&](double lon) { return (lon - lon0) * 111320.0 * std::cos(lat0 * M_PI / 180.0); };
    // The longitude column is the fix's through single precision (the
    // integer, then the degrees: within 0.9 m here): a record's next fix is
    // the first one sent past that.
    auto fix_after = [&](double at_m) { return at_m + 0.9; };
    std::vector<double> fixes_m;   // each high-rate fix the receiver sent, in order
    const double last_m = driven_m(std::stod(split(lines.back())[5]));
    ASSERT_TRUE(harness::wait_until([&] {
        fixes_m.clear();
        for (const std::string& l : test_support::lines_of(box.read("sim/sent.log"))) {
            const std::vector<std::string> f = split(l, ' ');
            if (f.size() == 3 && f[1] == "HNR-PVT") fixes_m.push_back(driven_m(std::stod(f[2]) * 1e-7));
        }
        return !fixes_m.empty() && fixes_m.back() > fix_after(last_m);
    }, 60s)) << "the receiver sent no fix past the last record";
    double previous = 0.0;
    int after_change = 0;
    for (const std::string& l : lines) {
        const std::vector<std::string> f = split(l);
        ASSERT_EQ(f.size(), 35u) << l;
        const double km = std::stod(f[1]);
        const double at_m = driven_m(std::stod(f[5]));
        const auto next =
            std::find_if(fixes_m.begin(), fixes_m.end(), [&](double m) { return m > fix_after(at_m); });
        ASSERT_NE(next, fixes_m.end()) << l;
        EXPECT_LE(km * 1000.0, *next + 6.0) << "a record ahead of the road: " << l;
        EXPECT_GE(km, previous) << "the odometer column went back: " << l;
        previous = km;
        if (km > 0.1005) ++after_change;
    }
    EXPECT_GE(after_change, 6) << "records every 10 m after the change";
    EXPECT_EQ(d.quit(15s), 0);
}

TEST(RecordChanges, FirmwarePackageNamesAreTakenAsTheyStand) {
    Sandbox box;
    ASSERT_TRUE(harness::stage_firmware_package(box, "fw (1)", "firmware one\n"));

    Daemon d(box);
    ASSERT_TRUE(harness::wait_until([&] { return contains(d.stdout_text(), "Ports Ready"); }, 60s)) << box.log();
    ASSERT_TRUE(set_props(R"({"SFWU": "../x"})"));
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.log(), "Firmware Update File name not valid"); }, 60s))
        << box.log();
    ASSERT_TRUE(set_props(R"j({"SFWU": "fw (1)"})j"));
    ASSERT_TRUE(harness::wait_until([&] { return contains(box.log(), "Firmware Update OK on next boot"); }, 60s))
        << box.log();
    EXPECT_EQ(box.read("home/debian/Firmware_Update/update.bin"), "firmware one\n");
    EXPECT_EQ(d.quit(15s), 0);
}
