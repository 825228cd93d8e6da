// ./run.sh as an operator meets it, in a fresh sandbox: the readiness
// summary up to "ready to record", a recording started as the README says
// (both lines measured, night contrast below 1, the plot stream's values
// through the client), and the stop's progress down to status 0. It uses
// the programs of this build (VANTOREL_BUILD), so nothing is built.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "test_support.h"

using namespace std::chrono_literals;
using harness::Daemon;
using harness::Sandbox;
using test_support::contains;
using test_support::lines_of;
using test_support::split;

namespace {

std::string client() { return std::string(VANTOREL_BINARY_DIR) + "/vantorel-client"; }

// The records of the first data file (the header lines and record 0, which
// marks the start, left out), each split at the delimiter, and the columns'
// names.
struct Records {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    size_t column(const std::string& name) const {
        for (size_t i = 0; i < header.size(); ++i)
            if (header[i] == name) return i;
        return header.size();
    }
};

Records records_of(const Sandbox& box) {
    Records r;
    const std::vector<std::string> names = harness::data_file_names(box);
    if (names.empty()) return r;
    const std::vector<std::string> lines = lines_of(box.read("sim/usb/Vantorel_Data/" + names.front()));
    size_t i = 0;
    while (i < lines.size() && lines[i].rfind("Record #,", 0) != 0) ++i;
    if (i == lines.size()) return r;
    r.header = split(lines[i]);
    for (i += 2; i < lines.size(); ++i) r.rows.push_back(split(lines[i]));
    return r;
}

}  // namespace

TEST(RunScript, FreshSandboxReadinessRecordingAndStop) {
    Sandbox box;
    std::unique_ptr<Daemon> run = Daemon::start_program(
        harness::source_dir() + "/run.sh", box, {std::string("VANTOREL_BUILD=") + VANTOREL_BINARY_DIR});
    const auto said = [&](const std::string& what) { return contains(run->stdout_text(), what); };

    // Every part of the summary, then the line that says how to record.
    ASSERT_TRUE(harness::wait_until([&] { return said("run.sh: ready to record: "); }, 170s))
        << run->stdout_text() << box.log();
    const std::string summary = run->stdout_text();
    for (const char* part : {"run.sh: Ports Ready", "run.sh: stripe type Double_Solid", "run.sh: scanners locked: ",
                             "run.sh: lasers at temperature: ", "run.sh: head homed", "run.sh: head levelled",
                             "run.sh: GPS: 3D Fix", "run.sh: stick in"})
        EXPECT_TRUE(contains(summary, part)) << part << "\n" << summary;
    EXPECT_TRUE(contains(summary, "run.sh: Log: " + box.path("sim/usb/Vantorel_Log/logfile") + "\n")) << summary;
    EXPECT_TRUE(contains(summary, "ready to record: " + client() + " set RCCO=2")) << summary;
    // The daemon's own output went to the file the summary names, not to the terminal.
    EXPECT_TRUE(contains(summary, "Daemon output: " + box.path("sim/vantorel.out"))) << summary;
    EXPECT_TRUE(contains(box.read("sim/vantorel.out"), "Ports Ready"));
    EXPECT_FALSE(contains(summary, "TCP get_message EOF")) << summary;

    // A recording, started as the README says.
    ASSERT_EQ(test_support::run_output(client() + " set RCCO=2 2>&1"), "");

    // The plot stream through the client: the white line on the left, the
    // darker yellow one on the right, channel 0 (the scene: 413 + 30 and
    // 243 + 30 counts).
    // The set is taken before the recording begins, and the first record may
    // have been measured before it began: the test waits for the state and
    // leaves that record out.
    ASSERT_TRUE(harness::wait_until([] { return harness::get_value("RCCO") == "2"; }, 15s)) << box.log();
    const std::string watched = test_support::run_output(client() + " -n 4 -t 20 watch");
    std::vector<std::string> plot = lines_of(watched);
    ASSERT_EQ(plot.size(), 4u) << watched;
    plot.erase(plot.begin());
    for (const std::string& line : plot) {
        long n = 0;
        int channel = -1;
        float left = 0, right = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%ld: channel %d | left %f at %*f..%*f colour %*f,%*f,%*f CIE %*f,%*f | right %f",
                         &n, &channel, &left, &right), 4)
            << line;
        EXPECT_EQ(channel, 0) << line;
        EXPECT_NEAR(left, 443, 15) << line;
        EXPECT_NEAR(right, 273, 15) << line;
    }

    // Within 30 s of driving (a record every 100 m at 25 m/s): records with
    // both lines measured, their classes, and night contrast below 1.
    Records rec;
    ASSERT_TRUE(harness::wait_until([&] { return (rec = records_of(box)).rows.size() >= 3; }, 30s))
        << box.log();
    const size_t left_avg = rec.column("Retro_Left_Average"), right_avg = rec.column("Retro_Right_Average");
    const size_t left_con = rec.column("Retro_Left_Contrast"), right_con = rec.column("Retro_Right_Contrast");
    const size_t left_col = rec.column("Retro_Left_Color"), right_col = rec.column("Retro_Right_Color");
    for (const auto& row : rec.rows) {
        ASSERT_GT(row.size(), right_col) << row[0];
        EXPECT_NEAR(std::stod(row[left_avg]), 443, 15) << row[0];
        EXPECT_NEAR(std::stod(row[right_avg]), 273, 15) << row[0];
        EXPECT_EQ(row[left_col], "White") << row[0];
        EXPECT_EQ(row[right_col], "Yellow") << row[0];
        for (size_t c : {left_con, right_con}) {
            EXPECT_GT(std::stod(row[c]), 0.5) << row[0];
            EXPECT_LT(std::stod(row[c]), 0.99) << row[0];
        }
    }

    // quit: the stop's progress, then the daemon's end and status 0.
    run->write_stdin("quit\n");
    ASSERT_EQ(run->wait_exit(90s), 0) << run->stdout_text();
    const std::string stop = run->stdout_text().substr(summary.size());
    size_t at = 0;
    for (const char* step : {"run.sh: stopping: the recording", "run.sh: stopping: waiting for the head to home",
                             "run.sh: stopping: waiting for the flasher", "run.sh: Vantorel Stopped"}) {
        const size_t found = stop.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << "\n" << stop;
        at = found;
    }
    // The stop ended the recording for good: no second one began on the way.
    EXPECT_EQ(harness::data_file_names(box).size(), 1u) << box.log();
}
