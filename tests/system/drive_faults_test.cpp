// The whole instrument measuring on a simulated road (data simulate mode 0),
// with one fault arriving during the recording as a change of the scene: a
// laser controller going silent, a broken ground sensor, the stick pulled,
// the camera gone, the receiver silent for 10 s. Each test checks the
// system message, whether the recording stops or goes on, the recovery,
// and that every record written before the fault is whole on the stick.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "test_support.h"

using namespace std::chrono_literals;
using harness::get_value;
using harness::Sandbox;
using harness::set_props;
using harness::wait_until;
using test_support::contains;
using test_support::count_of;
using test_support::lines_of;
using test_support::split;

namespace {

const std::string kScene = harness::kTwoLineRoad;

// How many times the daemon posted the system message `text`.
size_t posted(const Sandbox& box, const std::string& text) { return count_of(box.log(), "Issued: " + text + "\n"); }

// The records on the stick (SDFW), as a number; -1 without an answer.
long records_written() {
    const std::string v = get_value("SDFW");
    return v.empty() ? -1 : std::strtol(v.c_str(), nullptr, 10);
}

// Waits until the recording has put `n` more records on the stick.
bool records_grow(long n, std::chrono::milliseconds within) {
    const long from = records_written();
    return from >= 0 && wait_until([&] { return records_written() >= from + n; }, within);
}

// The recording state the user sees (RCCO): 0 stopped, 2 active.
std::string recording_state() { return get_value("RCCO"); }

// The drive's data file on the stick, read back: the column header has the
// record's 35 fields and so does every line after it, the numbered records
// count up from 0 without a gap, and the last line ends with its newline.
// Returns the number of data lines (0 on any failure, which is reported).
size_t expect_whole_data_file(const Sandbox& box, const std::string& description) {
    const std::vector<std::string> names = harness::data_file_names(box, description);
    EXPECT_EQ(names.size(), 1u) << "data files of " << description;
    if (names.size() != 1) return 0;
    const std::string& name = names[0];
    const std::string text = box.read("sim/usb/Vantorel_Data/" + name);
    EXPECT_TRUE(text.ends_with("\n")) << "last line cut: " << text.substr(text.size() > 200 ? text.size() - 200 : 0);
    const std::vector<std::string> lines = lines_of(text);
    size_t header = 0;
    while (header < lines.size() && lines[header].rfind("Record #", 0) != 0) ++header;
    EXPECT_LT(header, lines.size()) << "no column header";
    if (header >= lines.size()) return 0;
    EXPECT_EQ(split(lines[header], ',').size(), 35u) << lines[header];
    size_t data_lines = 0, numbered = 0;
    for (size_t i = header + 1; i < lines.size(); ++i) {
        const std::vector<std::string> f = split(lines[i], ',');
        EXPECT_EQ(f.size(), 35u) << "line " << i + 1 << ": " << lines[i];
        if (f.size() != 35u) return 0;
        ++data_lines;
        if (!f[0].empty() && f[0][0] == '(') continue;   // a marker record
        EXPECT_EQ(f[0], std::to_string(numbered)) << "line " << i + 1;
        ++numbered;
    }
    return data_lines;
}

// Stops the recording and waits until its files are finished.
void stop_recording(const Sandbox& box) {
    ASSERT_TRUE(set_props(R"({"RCCO": 0})"));
    ASSERT_TRUE(wait_until([&] { return contains(box.log(), "Data Recording Stopped"); }, 60s)) << box.log();
    ASSERT_TRUE(wait_until([&] { return count_of(box.read("sim/translators.log"), "\n") >= 2; }, 60s));
}

class DriveFault : public ::testing::Test {
protected:
    // The drive up to an active recording that has written a few records.
    void start(const std::string& description, const std::string& extra_scene = "") {
        desc = description;
        harness::Mode0Options options;
        options.scene = kScene + extra_scene;
        options.description = description;
        harness::start_mode0_drive(box, &drive, options);
        ASSERT_EQ(drive.failed, "") << box.log();
        ASSERT_TRUE(records_grow(3, 60s)) << get_value("SDFW");
    }
    void scene(const std::string& change) { box.write("sim/scene.txt", kScene + change); }

    Sandbox box;
    harness::Mode0Drive drive;
    std::string desc;
};

}  // namespace

TEST_F(DriveFault, LaserControllerGoesSilent) {
    start("Laser");
    scene("laser_silent 1 1\n");
    ASSERT_TRUE(wait_until([&] { return posted(box, "Laser Not Responding on Channel 1") == 1; }, 60s)) << box.log();
    EXPECT_TRUE(contains(get_value("SMSG"), "Laser Not Responding on Channel 1"));
    // The lasers are checked before a recording starts, not during one.
    ASSERT_TRUE(records_grow(3, 60s));
    EXPECT_EQ(recording_state(), "2");
    EXPECT_EQ(get_value("SLT1"), "-99.0") << "the temperature of a controller that does not answer";
    EXPECT_EQ(posted(box, "Laser Not Responding on Channel 1"), 1u);

    scene("");
    ASSERT_TRUE(wait_until([&] { return posted(box, "Laser OK Channel 1") == 1; }, 60s)) << box.log();
    EXPECT_EQ(posted(box, "Laser Not Responding on Channel 1"), 1u);
    EXPECT_EQ(recording_state(), "2");
    const long written = records_written();
    stop_recording(box);
    EXPECT_GE(expect_whole_data_file(box, desc), static_cast<size_t>(written));
}

TEST_F(DriveFault, GroundSensorBreaks) {
    start("Ground");
    scene("sensor_raw 0 5\n");
    ASSERT_TRUE(wait_until([&] { return posted(box, "Ground Sensor Error") == 1; }, 60s)) << box.log();
    EXPECT_EQ(get_value("SLLS"), "2");
    // No motor moves while a sensor reads nonsense: once the motors have
    // run down and the head's file has been rewritten (once a second), the
    // head stays put.
    std::this_thread::sleep_for(2s);
    const auto travel = [&] {
        const std::string head = box.read("sim/head.txt");
        return head.substr(head.find("travel_mm"));
    };
    const std::string before = travel();
    ASSERT_TRUE(records_grow(3, 60s));
    EXPECT_EQ(travel(), before);
    EXPECT_EQ(get_value("SLLS"), "2");
    EXPECT_EQ(posted(box, "Ground Sensor Error"), 1u);
    EXPECT_EQ(recording_state(), "2");

    scene("");
    ASSERT_TRUE(wait_until([&] { return posted(box, "Ground Sensor OK") == 1; }, 60s)) << box.log();
    EXPECT_EQ(posted(box, "Ground Sensor Error"), 1u);
    EXPECT_EQ(recording_state(), "2");
    ASSERT_TRUE(records_grow(2, 60s));
    const long written = records_written();
    stop_recording(box);
    EXPECT_GE(expect_whole_data_file(box, desc), static_cast<size_t>(written));
}

TEST_F(DriveFault, StickPulledAndPutBack) {
    start("Stick");
    const long before_pull = records_written();
    scene("stick out\n");
    // Within about a second of the stick check: stopped, and why.
    ASSERT_TRUE(wait_until([&] { return recording_state() == "0"; }, 60s)) << box.log();
    ASSERT_TRUE(wait_until([&] { return posted(box, "Collection Stopped, No USB Drive Present") == 1; }, 60s))
        << box.log();
    EXPECT_EQ(posted(box, "Collection Stopped, USB Drive Cannot Be Written"), 0u);
    EXPECT_TRUE(contains(box.read("sim/commands.log"), "emulated: umount /dev/sda1"));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(recording_state(), "0");
    EXPECT_EQ(posted(box, "Collection Stopped, No USB Drive Present"), 1u);

    scene("stick in\n");
    ASSERT_TRUE(wait_until([&] { return posted(box, "USB drive found") == 1; }, 60s)) << box.log();
    EXPECT_EQ(recording_state(), "0") << "a stick put back starts no recording";
    // Every record the recording counted on the stick before the pull is
    // there, whole.
    EXPECT_GE(expect_whole_data_file(box, desc), static_cast<size_t>(before_pull));
}

TEST_F(DriveFault, CameraGoneAndBack) {
    start("Camera");
    ASSERT_TRUE(wait_until([&] { return count_of(box.read("sim/recorder.log"), "recorder start") >= 1; }, 60s))
        << box.read("sim/recorder.log");
    scene("camera gone\n");
    ASSERT_TRUE(wait_until([&] { return posted(box, "Lost Camera Connection") == 1; }, 60s)) << box.log();
    // The video stops with the camera; the measurement goes on.
    ASSERT_TRUE(records_grow(3, 60s));
    EXPECT_EQ(recording_state(), "2");
    EXPECT_EQ(posted(box, "Lost Camera Connection"), 1u);
    const size_t starts = count_of(box.read("sim/recorder.log"), "recorder start");

    scene("camera present\n");
    ASSERT_TRUE(wait_until([&] { return posted(box, "Camera Connection OK") == 1; }, 60s)) << box.log();
    // The recorder runs again for the recording still going on.
    EXPECT_TRUE(wait_until([&] { return count_of(box.read("sim/recorder.log"), "recorder start") > starts; }, 60s))
        << box.read("sim/recorder.log");
    EXPECT_EQ(posted(box, "Lost Camera Connection"), 1u);
    EXPECT_EQ(recording_state(), "2");
    const long written = records_written();
    stop_recording(box);
    EXPECT_GE(expect_whole_data_file(box, desc), static_cast<size_t>(written));
}

TEST_F(DriveFault, ReceiverSilentForTenSeconds) {
    start("Receiver");
    ASSERT_TRUE(contains(get_value("GFIX"), "3D Fix")) << get_value("GFIX");
    scene("receiver_silent 1\n");
    ASSERT_TRUE(wait_until([&] { return posted(box, "Lost GPS Receiver Connection") == 1; }, 60s)) << box.log();
    EXPECT_TRUE(contains(get_value("GFIX"), "No Fix")) << get_value("GFIX");
    // Records are due by distance, and the odometer waits for the receiver:
    // the recording stays active but writes nothing meanwhile.
    std::this_thread::sleep_for(2s);
    const long during = records_written();
    const std::string odometer = get_value("GODO");
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(records_written(), during);
    EXPECT_EQ(get_value("GODO"), odometer);
    EXPECT_EQ(recording_state(), "2");
    EXPECT_EQ(posted(box, "Lost GPS Receiver Connection"), 1u);

    scene("receiver_silent 0\n");
    ASSERT_TRUE(wait_until([&] { return posted(box, "GPS Receiver Connection OK") == 1; }, 60s)) << box.log();
    EXPECT_TRUE(wait_until([&] { return contains(get_value("GFIX"), "3D Fix"); }, 60s)) << get_value("GFIX");
    // The distance driven meanwhile is caught up one record per interval.
    ASSERT_TRUE(records_grow(10, 60s)) << get_value("SDFW");
    EXPECT_NE(get_value("GODO"), odometer);
    EXPECT_EQ(recording_state(), "2");
    EXPECT_EQ(posted(box, "Lost GPS Receiver Connection"), 1u);
    const long written = records_written();
    stop_recording(box);
    EXPECT_GE(expect_whole_data_file(box, desc), static_cast<size_t>(written));
}
