#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/debug.h"
#include "core/language.h"
#include "core/usb.h"
#include "recording/data_writer.h"
#include "recording/recording_settings.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// The simulated stick: inserted (sim/usb) and found by the stick check,
// or pulled and noticed. The check's state lives in the process, so a stick
// of an earlier sandbox is dropped first.
void insert_stick(const std::string& root) {
    if (get_usb_connected()) check_usb_drive();
    mkdir((root + "/sim/usb").c_str(), 0755);
    check_usb_drive();
}

void pull_stick(const std::string& root) {
    ASSERT_EQ(system(("rm -rf '" + root + "/sim/usb'").c_str()), 0);
    check_usb_drive();
}

class DataWriter : public ::testing::Test {
protected:
    void SetUp() override {
        root = test_support::make_sandbox();
        mkdir((root + "/home/debian/config_files").c_str(), 0700);
        insert_stick(root);
        ASSERT_EQ(get_usb_connected(), 1);
        // The stand-in translators: `node` is found on PATH.
        static std::string original_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (root + "/sim/bin:" + original_path).c_str(), 1);
        set_data_kml_enable(1);
        set_data_shp_enable(1);
        set_data_rpm_enable(1);
        QueueInit(get_csv_queue(), "CSV Queue");
        QueueInit(get_rpm_queue(), "RPM Queue");
        recording_set_shutitdown(0);
        flush_logbuffer();
    }
    void TearDown() override {
        wait_for_translators();
        pull_stick(root);   // later tests log to the sandbox's templogfile again
    }
    // The log goes to the stick while it is in, else to templogfile.
    std::string log() const {
        flush_logbuffer();
        return test_support::read_file(root + "/home/debian/templogfile") +
               test_support::read_file(root + "/sim/usb/Vantorel_Log/logfile");
    }
    std::string data(const std::string& name) const {
        return root + "/home/debian/USB_Storage/Vantorel_Data/" + name;
    }
    // Every translator the process started, this test's and any earlier
    // test's, has ended. They run at the lowest priority, so on a loaded
    // machine they may take long; only a hang is the fault here.
    static bool wait_for_translators() {
        auto end = std::chrono::steady_clock::now() + 90s;
        while (data_write_reap_translators() > 0) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    std::vector<std::vector<std::string>> translator_calls() const {
        std::vector<std::vector<std::string>> calls;
        std::istringstream in(test_support::read_file(root + "/sim/translators.log"));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> fields;
            std::istringstream f(line);
            for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
            calls.push_back(fields);
        }
        return calls;
    }
    std::string root;
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
    return n;
}

TEST(DataQueue, HoldsTwoHundredFiftyFiveAndCountsRefusedPushes) {
    test_support::make_sandbox();
    flush_logbuffer();
    auto q = std::make_unique<data_queue_t>();
    ASSERT_EQ(QueueInit(q.get(), "Test Queue"), q.get());
    EXPECT_EQ(QueueInit(nullptr, "x"), nullptr);

    // Start the ring near its end so that it wraps.
    data_queue_entry_t e;
    for (int i = 0; i < 250; ++i) QueuePush(q.get(), "x\n", "f.csv", DATA_QUEUE_APPEND);
    for (int i = 0; i < 250; ++i) ASSERT_EQ(QueuePop(q.get(), &e), 0);
    EXPECT_EQ(QueueLength(q.get()), 0);

    for (int i = 0; i < 258; ++i) {
        std::string line = "line " + std::to_string(i) + "\n";
        QueuePush(q.get(), line.c_str(), "f.csv", DATA_QUEUE_APPEND);
    }
    EXPECT_EQ(QueueLength(q.get()), 255);
    EXPECT_EQ(q->overrun_cntr, 3);
    ASSERT_EQ(QueuePop(q.get(), &e), 0);
    EXPECT_STREQ(e.text, "line 0\n");
    QueuePush(q.get(), "line after\n", "f.csv", DATA_QUEUE_APPEND);
    EXPECT_EQ(q->overrun_cntr, 0);
    for (int i = 1; i < 255; ++i) {
        ASSERT_EQ(QueuePop(q.get(), &e), 0);
        EXPECT_EQ(std::string(e.text), "line " + std::to_string(i) + "\n");
    }
    ASSERT_EQ(QueuePop(q.get(), &e), 0);
    EXPECT_STREQ(e.text, "line after\n");
    EXPECT_EQ(QueuePop(q.get(), &e), 1);

    flush_logbuffer();
    std::string log = test_support::read_file(std::string(getenv("VANTOREL_ROOT")) + "/home/debian/templogfile");
    // The first refused push is logged with the tail index and its text
    // without the newline, the next successful one with the refusals.
    EXPECT_EQ(count(log, "Queue[Test Queue] overrun at ndx 250 -- line 255\n"), 1u) << log;
    EXPECT_EQ(count(log, "overrun at ndx"), 1u);
    EXPECT_EQ(count(log, "Queue[Test Queue] overrun_cntr = 3\n"), 1u) << log;
}

TEST(DataQueue, EdgesOfTheInterface) {
    auto q = std::make_unique<data_queue_t>();
    QueueInit(q.get(), "A name longer than the forty bytes of the name field");
    EXPECT_EQ(strlen(q->name), 39u);
    data_queue_entry_t e;
    EXPECT_EQ(QueuePop(nullptr, &e), -1);
    EXPECT_EQ(QueuePop(q.get(), nullptr), -2);
    EXPECT_EQ(QueuePop(q.get(), &e), 1);
    EXPECT_EQ(QueueLength(nullptr), 0);
    QueuePush(q.get(), nullptr, "f.csv", DATA_QUEUE_APPEND);
    QueuePush(nullptr, "x", "f.csv", DATA_QUEUE_APPEND);
    EXPECT_EQ(QueueLength(q.get()), 0);
    EXPECT_EQ(QueueInc(255), 0);
    EXPECT_EQ(QueueInc(7), 8);
    EXPECT_EQ(QueueDec(0), 255);
    EXPECT_EQ(QueueDec(8), 7);

    // Over-long texts and names are cut to their fields, always terminated.
    std::string long_text(2000, 't');
    std::string long_name(400, 'n');
    QueuePush(q.get(), long_text.c_str(), long_name.c_str(), DATA_QUEUE_CLOSE);
    ASSERT_EQ(QueuePop(q.get(), &e), 0);
    EXPECT_EQ(strlen(e.text), 1023u);
    EXPECT_EQ(strlen(e.file_name), 255u);
    EXPECT_EQ(e.command, DATA_QUEUE_CLOSE);
}

TEST_F(DataWriter, LinesFromSeveralThreadsReachTheFileInOrderWithNoneLost) {
    std::thread writer([] { data_write(nullptr); });
    constexpr int kThreads = 4;
    constexpr int kLines = 150;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([t] {
            for (int n = 0; n < kLines; ++n) {
                // A producer at the sampler's pace never fills the queue;
                // these wait for room, so that nothing is dropped here.
                while (get_data_queue_size() > 200) std::this_thread::sleep_for(1ms);
                std::string line = "t" + std::to_string(t) + "," + std::to_string(n) + "\n";
                QueuePush(get_csv_queue(), line.c_str(), "multi.csv", DATA_QUEUE_APPEND);
            }
        });
    }
    for (auto& p : producers) p.join();
    recording_set_shutitdown(1);   // the writer leaves after one more cycle
    writer.join();

    std::istringstream in(test_support::read_file(data("multi.csv")));
    int next[kThreads] = {};
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        int t = 0;
        int n = 0;
        ASSERT_EQ(sscanf(line.c_str(), "t%d,%d", &t, &n), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(n, next[t]) << "thread " << t;
        next[t] = n + 1;
    }
    EXPECT_EQ(lines, kThreads * kLines);
    EXPECT_EQ(get_data_queue_size(), 0);
    std::string l = log();
    EXPECT_NE(l.find("Data Writing Thread Started, PID="), std::string::npos);
    EXPECT_NE(l.find("Data Writing Thread Stopped"), std::string::npos);
}

TEST_F(DataWriter, EachCycleLeavesCompleteFilesAndTheRpmQueueWaitsForItsSwitch) {
    QueuePush(get_csv_queue(), "header\n", "run.csv", DATA_QUEUE_APPEND);
    QueuePush(get_csv_queue(), "record 0\n", "run.csv", DATA_QUEUE_APPEND);
    QueuePush(get_csv_queue(), "copy 0\n", "run-EN.csv", DATA_QUEUE_APPEND);
    QueuePush(get_rpm_queue(), "rpm 0\n", "run_RPM.csv", DATA_QUEUE_APPEND);
    set_data_rpm_enable(0);
    data_write_cycle();
    EXPECT_EQ(test_support::read_file(data("run.csv")), "header\nrecord 0\n");
    EXPECT_EQ(test_support::read_file(data("run-EN.csv")), "copy 0\n");
    EXPECT_FALSE(test_support::file_exists(data("run_RPM.csv")));
    EXPECT_EQ(QueueLength(get_rpm_queue()), 1);

    set_data_rpm_enable(1);
    QueuePush(get_csv_queue(), "record 1\n", "run.csv", DATA_QUEUE_APPEND);
    data_write_cycle();
    EXPECT_EQ(test_support::read_file(data("run.csv")), "header\nrecord 0\nrecord 1\n");
    EXPECT_EQ(test_support::read_file(data("run_RPM.csv")), "rpm 0\n");
    EXPECT_EQ(QueueLength(get_rpm_queue()), 0);
}

TEST_F(DataWriter, WithoutTheStickEachEntryIsLostWithOneLogLine) {
    pull_stick(root);
    ASSERT_EQ(get_usb_connected(), 0);
    QueuePush(get_csv_queue(), "a\n", "gone.csv", DATA_QUEUE_APPEND);
    QueuePush(get_csv_queue(), "b\n", "gone.csv", DATA_QUEUE_APPEND);
    QueuePush(get_csv_queue(), "", "gone.csv", DATA_QUEUE_CLOSE);
    data_write_cycle();
    EXPECT_EQ(count(log(), "Error writing data record to USB drive\n"), 3u);
    EXPECT_FALSE(test_support::file_exists(data("gone.csv")));
    EXPECT_FALSE(test_support::file_exists(root + "/sim/translators.log"));
    EXPECT_EQ(get_data_queue_size(), 0);

    // Entries queued when the stick is back are written.
    QueuePush(get_csv_queue(), "c\n", "gone.csv", DATA_QUEUE_APPEND);
    insert_stick(root);
    data_write_cycle();
    EXPECT_EQ(test_support::read_file(data("gone.csv")), "c\n");
}

TEST_F(DataWriter, FoldersAreCreatedAndLostLinesAreReported) {
    QueuePush(get_csv_queue(), "deep\n", "a/b/deep.csv", DATA_QUEUE_APPEND);
    data_write_cycle();
    EXPECT_EQ(test_support::read_file(data("a/b/deep.csv")), "deep\n");

    // A file that cannot be opened loses its lines, and says so: once when
    // it starts, and with the count when writing works again.
    test_support::write_file(data("plain"), "not a folder\n");
    QueuePush(get_csv_queue(), "x\n", "plain/sub/x.csv", DATA_QUEUE_APPEND);
    QueuePush(get_csv_queue(), "y\n", "", DATA_QUEUE_APPEND);
    QueuePush(get_csv_queue(), "z\n", "ok.csv", DATA_QUEUE_APPEND);
    data_write_cycle();
    std::string l = log();
    EXPECT_NE(l.find("createDirs(/home/debian/USB_Storage/Vantorel_Data/plain/sub) access() other error: 20"),
              std::string::npos)
        << l;
    EXPECT_EQ(count(l, "Error writing data record to /home/debian/USB_Storage/Vantorel_Data/plain/sub/x.csv: "), 1u) << l;
    EXPECT_EQ(count(l, "Error writing data record to"), 1u) << l;
    EXPECT_EQ(count(l, "2 data records could not be written to the USB drive"), 1u) << l;
    EXPECT_EQ(test_support::read_file(data("ok.csv")), "z\n");

    // A data folder gone while the stick still counts as mounted (pulled
    // between two stick checks): nothing is made in its place, and the loss
    // is reported.
    ASSERT_EQ(system(("rm -rf '" + data("") + "'").c_str()), 0);
    QueuePush(get_csv_queue(), "late\n", "ok.csv", DATA_QUEUE_APPEND);
    data_write_cycle();
    EXPECT_FALSE(test_support::file_exists(data("")));
    EXPECT_NE(log().find("Error writing data record to /home/debian/USB_Storage/Vantorel_Data/ok.csv: No such file"),
              std::string::npos);
}

TEST_F(DataWriter, TranslatorsGetTheFinishedFileAsOneArgumentAndRunNothingElse) {
    // Blanks and shell metacharacters that a file description may hold, and
    // a link that would run commands if it ever reached a shell.
    const std::string name = "Route 9 $(touch pwned) `touch pwned2`; & 'q'_2024-05-06_14_30_00.csv";
    ASSERT_EQ(set_kml_image_link("x';touch${IFS}pwned3;'$(touch${IFS}pwned4)"), 0);
    QueuePush(get_csv_queue(), "line\n", name.c_str(), DATA_QUEUE_APPEND);
    QueuePush(get_csv_queue(), "", name.c_str(), DATA_QUEUE_CLOSE);
    QueuePush(get_csv_queue(), "line\n", "second.csv", DATA_QUEUE_APPEND);
    QueuePush(get_csv_queue(), "", "second.csv", DATA_QUEUE_CLOSE);
    data_write_cycle();
    ASSERT_TRUE(wait_for_translators());

    const std::string folder = root + "/home/debian/USB_Storage/Vantorel_Data/";
    const std::string kml_name = "Route 9 $(touch pwned) `touch pwned2`; & 'q'_2024-05-06_14_30_00.kml";
    std::multiset<std::vector<std::string>> expected = {
        {"node", "nice=19", root + "/home/debian/vantorelKmlTranslator_cmd.js", folder + name, folder + kml_name,
         "x';touch${IFS}pwned3;'$(touch${IFS}pwned4)"},
        {"shapeFileTranslator", "nice=19", folder + name},
        {"node", "nice=19", root + "/home/debian/vantorelKmlTranslator_cmd.js", folder + "second.csv",
         folder + "second.kml", "x';touch${IFS}pwned3;'$(touch${IFS}pwned4)"},
        {"shapeFileTranslator", "nice=19", folder + "second.csv"},
    };
    auto calls = translator_calls();
    EXPECT_EQ(std::multiset<std::vector<std::string>>(calls.begin(), calls.end()), expected);
    EXPECT_EQ(test_support::read_file(folder + "kml.out"), "translator stand-in node: 4 arguments\n");
    EXPECT_EQ(test_support::read_file(folder + "shape.out"), "translator stand-in shapeFileTranslator: 1 arguments\n");

    // Nothing ran: no file made by an injected command, here or in the
    // working directory.
    for (const char* f : {"pwned", "pwned2", "pwned3", "pwned4"}) {
        EXPECT_FALSE(test_support::file_exists(folder + f)) << f;
        EXPECT_FALSE(test_support::file_exists(f)) << f;
    }
    // Every translator was reaped: this process has no zombie children.
    DIR* proc = opendir("/proc");
    ASSERT_NE(proc, nullptr);
    int zombies = 0;
    while (dirent* d = readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + d->d_name + "/stat");
        std::string s;
        if (!std::getline(stat, s)) continue;
        size_t close = s.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(s.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && state == 'Z') ++zombies;
    }
    closedir(proc);
    EXPECT_EQ(zombies, 0);
    EXPECT_NE(log().find("node /home/debian/vantorelKmlTranslator_cmd.js /home/debian/USB_Storage/Vantorel_Data/second.csv"),
              std::string::npos);
}

TEST_F(DataWriter, TranslatorSwitchesAndTheStickDecideWhatRuns) {
    ASSERT_EQ(set_kml_image_link("/images/logo.png"), 0);   // user text, never mapped like a path
    set_data_kml_enable(0);
    // The translators convert files that are on the stick; a file never
    // written starts none.
    QueuePush(get_csv_queue(), "", "never_written.csv", DATA_QUEUE_CLOSE);
    QueuePush(get_csv_queue(), "x\n", "only_shape.csv", DATA_QUEUE_APPEND);
    QueuePush(get_csv_queue(), "", "only_shape.csv", DATA_QUEUE_CLOSE);
    data_write_cycle();
    ASSERT_TRUE(wait_for_translators());
    set_data_kml_enable(1);
    set_data_shp_enable(0);
    QueuePush(get_csv_queue(), "x\n", "only_kml.csv", DATA_QUEUE_APPEND);
    QueuePush(get_csv_queue(), "", "only_kml.csv", DATA_QUEUE_CLOSE);
    data_write_cycle();
    pull_stick(root);
    launchKmlShpTranslators("no_stick.csv");
    ASSERT_TRUE(wait_for_translators());
    auto calls = translator_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0][0], "shapeFileTranslator");
    EXPECT_EQ(calls[0].back(), root + "/home/debian/USB_Storage/Vantorel_Data/only_shape.csv");
    EXPECT_EQ(calls[1][0], "node");
    EXPECT_EQ(calls[1][3], root + "/home/debian/USB_Storage/Vantorel_Data/only_kml.csv");
    EXPECT_EQ(calls[1][5], "/images/logo.png");
}

TEST_F(DataWriter, TheEnglishCopyOfTheSetIsTranslatedWhateverTheLanguage) {
    // A set with a copy, closed after the language went back to English,
    // and a set without one, closed in German.
    QueuePush(get_csv_queue(), "x\n", "Run_2024-05-06_14_30_00.csv", DATA_QUEUE_APPEND);
    QueuePush(get_csv_queue(), "x\n", "Run_2024-05-06_14_30_00-EN.csv", DATA_QUEUE_APPEND);
    QueuePush(get_csv_queue(), "Run_2024-05-06_14_30_00-EN.csv", "Run_2024-05-06_14_30_00.csv", DATA_QUEUE_CLOSE);
    data_write_cycle();
    ASSERT_TRUE(wait_for_translators());
    lang_ReadLanguage("de-DE.csv");
    ASSERT_EQ(lang_GetCurrentLanguage(), "de-DE");
    set_data_kml_enable(0);
    QueuePush(get_csv_queue(), "x\n", "Plain_2024-05-06_15_00_00.csv", DATA_QUEUE_APPEND);
    QueuePush(get_csv_queue(), "", "Plain_2024-05-06_15_00_00.csv", DATA_QUEUE_CLOSE);
    data_write_cycle();
    lang_ReadLanguage("en-US.csv");
    ASSERT_TRUE(wait_for_translators());
    const std::string folder = root + "/home/debian/USB_Storage/Vantorel_Data/";
    std::multiset<std::vector<std::string>> expected = {
        {"node", "nice=19", root + "/home/debian/vantorelKmlTranslator_cmd.js", folder + "Run_2024-05-06_14_30_00-EN.csv",
         folder + "Run_2024-05-06_14_30_00-EN.kml", get_kml_image_link()},
        {"shapeFileTranslator", "nice=19", folder + "Run_2024-05-06_14_30_00-EN.csv"},
        {"shapeFileTranslator", "nice=19", folder + "Plain_2024-05-06_15_00_00.csv"},
    };
    auto calls = translator_calls();
    EXPECT_EQ(std::multiset<std::vector<std::string>>(calls.begin(), calls.end()), expected);
}

TEST(TranslatorNames, EnglishCopyAndKmlNames) {
    const struct {
        const char* file;
        const char* copy;
    } cases[] = {
        {"File_Name_2024-05-06_14_30_00.csv", "File_Name_2024-05-06_14_30_00-EN.csv"},
        {"File_Name_2024-05-06_14_30_00_1.csv", "File_Name_2024-05-06_14_30_00_1-EN.csv"},
        {"a.b/File.csv", "a.b/File-EN.csv"},
        {"no_dot", "no_dot-EN.csv"},
    };
    for (const auto& c : cases) EXPECT_EQ(english_copy_file_name(c.file), c.copy) << c.file;

    std::string kml = english_copy_file_name("File_Name_2024-05-06_14_30_00.csv");
    replaceSubstring(kml, ".csv", ".kml");
    EXPECT_EQ(kml, "File_Name_2024-05-06_14_30_00-EN.kml");
    std::string grow = "a.a";
    replaceSubstring(grow, "a", "aa");   // goes on after each inserted text
    EXPECT_EQ(grow, "aa.aa");
    std::string same = "x";
    replaceSubstring(same, "", "y");
    EXPECT_EQ(same, "x");
}

}  // namespace

TEST_F(DataWriter, RecordsCountOnlyOnceWrittenAndAFailedWriteIsReported) {
    reset_data_records_written();
    take_data_write_error();
    // A file the stick refuses (here: a folder where the file should be).
    ASSERT_EQ(mkdir(data("refused.csv").c_str(), 0755), 0);
    QueuePush(get_csv_queue(), "header\n", "ok.csv", DATA_QUEUE_APPEND);
    QueuePush(get_csv_queue(), "record 1\n", "ok.csv", DATA_QUEUE_RECORD);
    QueuePush(get_csv_queue(), "record 2\n", "ok.csv", DATA_QUEUE_RECORD);
    QueuePush(get_csv_queue(), "record 1\n", "refused.csv", DATA_QUEUE_RECORD);
    data_write_cycle();
    EXPECT_EQ(test_support::read_file(data("ok.csv")), "header\nrecord 1\nrecord 2\n");
    EXPECT_EQ(data_records_written(), 2u);
    EXPECT_EQ(take_data_write_error(), EISDIR);
    EXPECT_EQ(take_data_write_error(), 0);   // reported once
}

// A prepared stick: no data line, translator output or translator target is
// written through a link. The writer reports the stick as one that cannot
// be written (the recording stops on it), and it stays so until it is
// taken out.
TEST_F(DataWriter, NothingIsWrittenThroughALinkOnTheStick) {
    struct {
        const char* name;
        const char* rel;         // the entry below the data folder that is a link ("": the folder)
        int first_error;         // ELOOP: the data line itself was refused
        bool translators_start;  // with their output kept off the link
    } cases[] = {
        {"data folder", "", ELOOP, false},
        {"data file", "/a.csv", ELOOP, false},
        {"translator output", "/kml.out", EROFS, true},
        {"translator target", "/a.kml", EROFS, false},
        {"shape file", "/a.shp", EROFS, false},
    };
    const std::string outside = root + "/sim/outside";
    mkdir(outside.c_str(), 0755);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pull_stick(root);
        insert_stick(root);
        unlink((root + "/sim/translators.log").c_str());
        test_support::write_file(outside + "/a.csv", "outside\n");
        const std::string at = root + "/sim/usb/Vantorel_Data" + c.rel;
        const std::string to = c.rel[0] == '\0' ? outside : outside + "/a.csv";
        if (c.rel[0] == '\0') {
            ASSERT_EQ(rmdir(at.c_str()), 0);
        }
        ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0);
        take_data_write_error();
        QueuePush(get_csv_queue(), "line\n", "a.csv", DATA_QUEUE_RECORD);
        QueuePush(get_csv_queue(), "", "a.csv", DATA_QUEUE_CLOSE);
        data_write_cycle();
        ASSERT_TRUE(wait_for_translators());
        EXPECT_EQ(test_support::read_file(outside + "/a.csv"), "outside\n");
        EXPECT_EQ(test_support::files_in(outside).size(), 1u);
        EXPECT_EQ(take_data_write_error(), c.first_error);
        EXPECT_EQ(take_data_write_error(), EROFS) << "the stick stays refused";
        EXPECT_NE(log().find("USB drive cannot be written: /home/debian/USB_Storage/Vantorel_Data"), std::string::npos);
        EXPECT_EQ(!translator_calls().empty(), c.translators_start);
    }
    pull_stick(root);
    EXPECT_EQ(take_data_write_error(), 0);
}
