// The USB stick check, free space and firmware staging on the simulated stick.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>
#include <functional>
#include <future>
#include <memory>
#include <signal.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>

#include "core/language.h"
#include "core/sys_message.h"
#include "core/usb.h"
#include "core/usb_test_seams.h"
#include "core_test_util.h"
#include "platform/host.h"

using core_test::log_text;
using core_test::start_stick;
using core_test::sys_message;
using test_support::count_of;
using test_support::file_exists;
using core_test::fresh_sandbox;
using core_test::HeldUnzip;
using test_support::read_file;
using test_support::write_file;

namespace {

// Waits up to 5 s (a bound only against a hang) until cond holds.
bool within_5s(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The held unzip has begun and left its part of a member in the folder.
bool unpacking_begun(const core_test::HeldUnzip& unzip) {
    return within_5s([&] {
        return unzip.pid() > 0 && file_exists(unzip.box + "/home/debian/Firmware_Update.new/update.bin");
    });
}

// Runs body on a thread of the test's: the future is ready once it has
// returned (a body still blocked past the test's bound is left behind,
// detached).
std::future<void> on_own_thread(std::function<void()> body) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread([done, body] {
        body();
        done->set_value();
    }).detach();
    return ended;
}

// The worker's pass, as "vrel_firmware" runs it once woken: ready once it
// has run every update asked.
std::future<void> worker_pass() {
    return on_own_thread([] { firmware_run_requests(); });
}

bool within_10s(const std::future<void>& f) {
    return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

bool is_link(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void pull() { run_command({"rm", "-r", "-f", "/sim/usb"}); }

}  // namespace

TEST(UsbCheck, PullAndPlugMountFoldersAndMessagesOnce) {
    std::string box = fresh_sandbox();
    lang_Init();
    start_stick(box, true);
    ASSERT_EQ(get_usb_connected(), 1);
    EXPECT_TRUE(is_link(box + "/home/debian/USB_Storage"));
    EXPECT_TRUE(is_link(box + "/home/viewer/USB_Storage"));
    for (const char* folder : {"Vantorel_Videos", "Vantorel_Data", "Vantorel_Log"})
        EXPECT_TRUE(file_exists(box + "/sim/usb/" + folder)) << folder;

    // Pulled: lost, one warning, mount removed.
    pull();
    check_usb_drive();
    check_usb_drive();
    EXPECT_EQ(get_usb_connected(), 0);
    EXPECT_TRUE(sys_message(0).ends_with(" No USB Memory Found"));
    EXPECT_EQ(get_sys_message_priority(0), 1);
    EXPECT_FALSE(is_link(box + "/home/debian/USB_Storage"));
    EXPECT_FALSE(is_link(box + "/home/viewer/USB_Storage"));
    std::string log = log_text(box);
    EXPECT_EQ(count_of(log, "System Message Warning Issued: No USB Memory Found"), 1u) << log;
    EXPECT_NE(log.find("Removing Mount to sda1"), std::string::npos);
    EXPECT_NE(log.find("Successfully removed mount point.\n"), std::string::npos);

    // Plugged in again: found, and the log follows the stick.
    mkdir((box + "/sim/usb").c_str(), 0755);
    check_usb_drive();
    EXPECT_EQ(get_usb_connected(), 1);
    EXPECT_TRUE(sys_message(0).ends_with(" USB drive found"));
    EXPECT_EQ(get_sys_message_priority(0), 0);
    test_support::flush_log();
    EXPECT_NE(read_file(box + "/sim/usb/Vantorel_Log/logfile").find("USB drive found"), std::string::npos);

    std::string commands = read_file(box + "/sim/commands.log");
    for (const char* text : {"emulated: file -s /dev/sda1", "emulated: mountpoint -q /home/debian/USB_Storage",
                             "emulated: mount -o flush,umask=000 /dev/sda1 /home/debian/USB_Storage",
                             "emulated: mount --bind /home/debian/USB_Storage /home/viewer/USB_Storage",
                             "emulated: file /dev/sda1", "emulated: fusermount -u /home/debian/USB_Storage",
                             "emulated: umount /dev/sda1", "run: mkdir /home/debian/USB_Storage/Vantorel_Log"})
        EXPECT_NE(commands.find(text), std::string::npos) << text;
}

TEST(UsbCheck, FailedMountIsNotFoundAndWritesNothingOnBoard) {
    std::string box = fresh_sandbox();
    lang_Init();
    write_file(box + "/sim/usb.mount_fails", "");
    mkdir((box + "/sim/usb").c_str(), 0755);
    check_usb_drive();
    EXPECT_EQ(get_usb_connected(), 0);
    EXPECT_FALSE(file_exists(box + "/home/debian/USB_Storage/Vantorel_Log"));
    EXPECT_FALSE(file_exists(box + "/sim/usb/Vantorel_Log"));
    std::string log = log_text(box);
    EXPECT_NE(log.find("Unable to mount USB device"), std::string::npos);
    EXPECT_EQ(log.find("USB drive found"), std::string::npos);

    unlink((box + "/sim/usb.mount_fails").c_str());
    check_usb_drive();
    EXPECT_EQ(get_usb_connected(), 1);
    EXPECT_NE(log_text(box).find("USB drive found"), std::string::npos);
}

TEST(UsbCheck, AlreadyMountedStickIsTakenAsItIs) {
    std::string box = fresh_sandbox();
    mkdir((box + "/sim/usb").c_str(), 0755);
    ASSERT_EQ(run_command({"mount", "-o", "flush,umask=000", "/dev/sda1", "/home/debian/USB_Storage"}), 0);
    check_usb_drive();
    EXPECT_EQ(get_usb_connected(), 1);
    EXPECT_NE(log_text(box).find("USB Directory looks properly Mounted"), std::string::npos);
    EXPECT_TRUE(file_exists(box + "/sim/usb/Vantorel_Data"));
}

TEST(UsbCheck, StickWithoutItsFoldersStaysMountedButUnused) {
    std::string box = fresh_sandbox();
    mkdir((box + "/sim/usb").c_str(), 0755);
    write_file(box + "/sim/usb/Vantorel_Videos", "a file where the folder belongs");
    check_usb_drive();
    EXPECT_EQ(get_usb_connected(), 0);
    EXPECT_EQ(run_command({"mountpoint", "-q", "/home/debian/USB_Storage"}), 0);
    EXPECT_NE(log_text(box).find("Error Creating Video Files Directory"), std::string::npos);

    unlink((box + "/sim/usb/Vantorel_Videos").c_str());
    check_usb_drive();
    EXPECT_EQ(get_usb_connected(), 1);
}

TEST(UsbMemory, FreeSpaceFormattedAndAFullStickWarnsOnce) {
    std::string box = fresh_sandbox();
    lang_Init();
    char buf[32];
    get_formatted_memory_usb(buf, sizeof buf);
    EXPECT_STREQ(buf, "None      ");
    get_formatted_memory_usb(buf, 5);
    EXPECT_STREQ(buf, "None");

    start_stick(box, true);
    write_file(box + "/sim/usb.free_kb", "1264128\n");   // 1234.5 MB
    update_usb_memory_available();
    EXPECT_FLOAT_EQ(get_system_memory_usb(), 1234.5f);
    get_formatted_memory_usb(buf, sizeof buf);
    EXPECT_STREQ(buf, "  1234.5 MB");

    write_file(box + "/sim/usb.free_kb", "0\n");
    update_usb_memory_available();
    update_usb_memory_available();
    EXPECT_EQ(count_of(log_text(box), "System Message Warning Issued: USB Memory Error"), 1u);
    write_file(box + "/sim/usb.free_kb", "100\n");
    update_usb_memory_available();
    write_file(box + "/sim/usb.free_kb", "0\n");
    update_usb_memory_available();
    EXPECT_EQ(count_of(log_text(box), "System Message Warning Issued: USB Memory Error"), 2u);
}

TEST(UsbMemory, CheckThreadFindsAPluggedStickAndStopsOnItsFlag) {
    std::string box = fresh_sandbox();
    std::atomic<int> stop{0};
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, check_memory_available_thread, &stop), 0);
    mkdir((box + "/sim/usb").c_str(), 0755);
    write_file(box + "/sim/usb.free_kb", "2048\n");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((!get_usb_connected() || get_system_memory_usb() != 2.0f) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(get_usb_connected(), 1);
    EXPECT_EQ(get_system_memory_usb(), 2.0f);
    stop.store(1);
    auto joined = std::async(std::launch::async, [t] { return pthread_join(t, nullptr); });
    ASSERT_EQ(joined.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "thread ignored its stop flag";
    std::string log = log_text(box);
    EXPECT_NE(log.find("Memory Check Thread Started, PID="), std::string::npos);
    EXPECT_NE(log.find("USB Check Thread Stopped"), std::string::npos);
}

class Firmware : public ::testing::Test {
protected:
    void SetUp() override {
        box = fresh_sandbox();
        lang_Init();
        start_stick(box, true);
        ASSERT_EQ(get_usb_connected(), 1);
        // A package staged earlier, which a failed update must keep.
        mkdir((box + "/home/debian/Firmware_Update").c_str(), 0755);
        write_file(box + "/home/debian/Firmware_Update/staged_before", "old package\n");
    }
    // The lines of this test reach its own sandbox's log, not the next one's;
    // a stop a test made does not hold for the next one.
    // A worker a test left running ends with the stop.
    void TearDown() override {
        test_support::flush_log();
        set_firmware_copy_pace(nullptr);
        shutdown_firmware_update();
        resume_firmware_updates();
    }
    // Builds <name>.zip at the top of the stick holding one file (zip run
    // with an argument list: the names may hold any character), and the
    // members of sim/pkg named in `more` (links stored as links).
    void make_package(const std::string& name, const std::string& member, std::vector<std::string> more = {}) {
        std::string work = box + "/sim/pkg";
        mkdir(work.c_str(), 0755);
        write_file(work + "/" + member, "firmware " + name + "\n");
        const std::string zip = box + "/sim/usb/" + name + ".zip";
        unlink(zip.c_str());
        std::vector<std::string> args = {"zip", "-q", "-y", zip, member};
        args.insert(args.end(), more.begin(), more.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (chdir(work.c_str()) == 0) execvp("zip", argv.data());
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zip;
    }
    bool old_package_kept() {
        return read_file(box + "/home/debian/Firmware_Update/staged_before") == "old package\n";
    }
    // Neither an unpacking folder nor a copy of a package, whole or part,
    // is on board.
    void expect_no_part_on_board() {
        for (const char* left : {".new", ".zip", ".zip.tmp"})
            EXPECT_FALSE(file_exists(box + "/home/debian/Firmware_Update" + left)) << left;
    }
    // The unzip of that pid has ended and was reaped (not even a zombie is
    // left), and nothing of its unpacking is on board.
    void expect_nothing_left_of(pid_t pid) {
        EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << "unzip " << pid << " is still there";
        expect_no_part_on_board();
    }
    std::string box;
};

TEST_F(Firmware, GoodPackageReplacesTheStagedOne) {
    make_package("fw 1.2", "update.bin");
    EXPECT_EQ(update_firmware("fw 1.2"), 0);
    EXPECT_EQ(read_file(box + "/home/debian/Firmware_Update/update.bin"), "firmware fw 1.2\n");
    EXPECT_FALSE(file_exists(box + "/home/debian/Firmware_Update/staged_before"));
    EXPECT_TRUE(sys_message(0).ends_with(" Firmware Update OK on next boot"));
    EXPECT_NE(log_text(box).find("Setting Up Firmware Update to fw 1.2"), std::string::npos);
}

// An update asked while one unpacks follows it: the first is staged whole,
// then the last name asked meanwhile; the package under way asked again
// runs no second time.
TEST_F(Firmware, LaterRequestFollowsTheUnpackingToItsEnd) {
    HeldUnzip unzip(box);
    make_package("fw 1", "update.bin");
    make_package("fw 2", "update.bin");
    request_firmware_update("fw 1");
    const auto worker = worker_pass();
    ASSERT_TRUE(unpacking_begun(unzip));
    for (const char* name : {"fw 1", "absent", "fw 2"}) request_firmware_update(name);
    EXPECT_TRUE(old_package_kept()) << "nothing is staged before unzip has ended";
    unzip.release();
    ASSERT_TRUE(within_10s(worker));
    EXPECT_EQ(read_file(box + "/home/debian/Firmware_Update/update.bin"), "firmware fw 2\n");
    EXPECT_FALSE(file_exists(box + "/home/debian/Firmware_Update/staged_before"));
    const std::string log = log_text(box);
    const size_t first = log.find("Setting Up Firmware Update to fw 1");
    const size_t ok = log.find("Firmware Update OK on next boot");
    const size_t second = log.find("Setting Up Firmware Update to fw 2");
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_LT(first, ok);
    EXPECT_LT(ok, second);
    EXPECT_EQ(count_of(log, "Setting Up Firmware Update to fw 1"), 1u);
    EXPECT_EQ(count_of(log, "Firmware Update OK on next boot"), 2u);
    EXPECT_EQ(log.find("Setting Up Firmware Update to absent"), std::string::npos);
    EXPECT_EQ(firmware_run_requests(), 0);
}

// A stop during an unpacking ends it: when the stop's step returns, unzip
// has been killed and reaped, and neither its folder nor the package's copy
// is left; the package staged before stays, the stop posts no fault, and
// the worker's thread has left its loop. Updates asked after it start
// nothing.
TEST_F(Firmware, StopDuringAnUnpackingLeavesNothingBehind) {
    HeldUnzip unzip(box);
    make_package("fw", "update.bin");
    const auto thread = on_own_thread([] { firmware_update_thread(nullptr); });
    request_firmware_update("fw");
    ASSERT_TRUE(unpacking_begun(unzip));
    const pid_t pid = unzip.pid();
    shutdown_firmware_update();
    expect_nothing_left_of(pid);
    EXPECT_TRUE(old_package_kept());
    EXPECT_FALSE(sys_message(0).ends_with(" Firmware Update Failed"));
    EXPECT_TRUE(within_10s(thread)) << "the worker's thread goes on after the stop";
    request_firmware_update("fw");
    EXPECT_EQ(firmware_run_requests(), 0);
    const std::string log = log_text(box);
    EXPECT_TRUE(test_support::contains(log, "Firmware Update ended by the stop, nothing staged")) << log;
    EXPECT_TRUE(test_support::contains(log, "Firmware Update not started: the daemon is stopping"));
    EXPECT_EQ(count_of(log, "Setting Up Firmware Update to fw"), 1u);
    EXPECT_EQ(log.find("Firmware Update OK"), std::string::npos);
}

// The stick pulled during an unpacking: the check thread notices it as
// always (the unpacking holds it up not at all), the unpacking ends with
// "Firmware Update Failed" and nothing staged, and the stick put back is
// found. The check thread's start removes what an earlier run left.
TEST_F(Firmware, PulledStickEndsTheUnpackingAndTheCheckGoesOn) {
    HeldUnzip unzip(box);
    make_package("fw", "update.bin");
    mkdir((box + "/home/debian/Firmware_Update.new").c_str(), 0755);
    write_file(box + "/home/debian/Firmware_Update.new/update.bin", "left by an earlier run\n");
    write_file(box + "/home/debian/Firmware_Update.zip", "left by an earlier run\n");
    write_file(box + "/home/debian/Firmware_Update.zip.tmp", "left by an earlier run\n");
    std::atomic<int> stop{0};
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, check_memory_available_thread, &stop), 0);
    EXPECT_TRUE(within_5s([&] {
        for (const char* left : {".new", ".zip", ".zip.tmp"})
            if (file_exists(box + "/home/debian/Firmware_Update" + left)) return false;
        return true;
    }));
    EXPECT_TRUE(old_package_kept());

    request_firmware_update("fw");
    const auto worker = worker_pass();
    ASSERT_TRUE(unpacking_begun(unzip));
    const pid_t pid = unzip.pid();
    host_set_stick_pulled(true);
    EXPECT_TRUE(within_5s([] { return get_usb_connected() == 0; })) << "the check waits for the unpacking";
    EXPECT_TRUE(within_10s(worker));
    expect_nothing_left_of(pid);
    EXPECT_TRUE(old_package_kept());
    EXPECT_TRUE(sys_message(0).ends_with(" Firmware Update Failed") || sys_message(1).ends_with(" Firmware Update Failed"));
    host_set_stick_pulled(false);
    EXPECT_TRUE(within_5s([] { return get_usb_connected() == 1; }));

    stop.store(1);
    auto joined = std::async(std::launch::async, [t] { return pthread_join(t, nullptr); });
    ASSERT_EQ(joined.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const std::string log = log_text(box);
    EXPECT_TRUE(test_support::contains(log, "Firmware Update ended: the USB drive was removed, nothing staged")) << log;
    EXPECT_TRUE(test_support::contains(log, "Removing /home/debian/Firmware_Update.new, left unfinished by an earlier run"));
    EXPECT_EQ(log.find("Firmware Update OK"), std::string::npos);
}

namespace {

std::atomic<int> copy_blocks{0};

// A stick of some 1.3 MB/s: one block of the copy per 50 ms.
void slow_stick() {
    copy_blocks.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

// A large package on a slow stick copies for a long while before it
// unpacks: the stop and the stick pulled end the copy promptly (the whole
// would take 25 s), no part of it stays on board, and neither does the
// copy an earlier run left; the package staged before stays.
TEST_F(Firmware, StopOrPulledStickEndsTheCopyAndNoPartOfItStays) {
    const std::string pkg = box + "/sim/pkg";
    mkdir(pkg.c_str(), 0755);
    write_file(pkg + "/update.bin", "");
    ASSERT_EQ(truncate((pkg + "/update.bin").c_str(), 32 << 20), 0);
    test_support::run_output("cd '" + pkg + "' && zip -q -0 ../usb/big.zip update.bin");
    struct stat st;
    ASSERT_EQ(stat((box + "/sim/usb/big.zip").c_str(), &st), 0);
    ASSERT_GT(st.st_size, 32 << 20) << "stored, not packed";
    set_firmware_copy_pace(slow_stick);
    const struct {
        const char* legend;
        void (*end)();
        const char* line;
    } cases[] = {
        {"the stick pulled",
         [] {
             host_set_stick_pulled(true);
             check_usb_drive();
         },
         "Firmware Update ended: the USB drive was removed, nothing staged"},
        {"the stop", shutdown_firmware_update, "Firmware Update ended by the stop, nothing staged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        write_file(box + "/home/debian/Firmware_Update.zip", "left by an earlier run\n");
        copy_blocks.store(0);
        request_firmware_update("big");
        const auto worker = worker_pass();
        ASSERT_TRUE(within_5s([] { return copy_blocks.load() > 2; }));
        EXPECT_EQ(read_file(box + "/home/debian/Firmware_Update.zip"), "left by an earlier run\n")
            << "the copy takes the name before it is whole";
        const auto began = std::chrono::steady_clock::now();
        c.end();
        ASSERT_TRUE(within_10s(worker));
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << "the copy went on";
        expect_no_part_on_board();
        EXPECT_TRUE(old_package_kept());
        EXPECT_TRUE(test_support::contains(log_text(box), c.line));
        host_set_stick_pulled(false);
        check_usb_drive();
    }
    EXPECT_FALSE(test_support::contains(log_text(box), "Firmware Update OK"));
}

// Blanks and shell characters are part of a name: exactly that file
// unpacks, and nothing else runs.
TEST_F(Firmware, NamesWithBlanksAndShellCharactersUnpackExactlyThatFile) {
    const std::string names[] = {"fw (1)", "fw#2", "it's", "x;touch PWNED", "$(touch PWNED)", "a`touch PWNED`",
                                 "a|b&c>d", "fw[1]", "-fw"};
    make_package("fw1", "decoy.bin");   // what "fw[1]" would match as a pattern
    for (const std::string& name : names) {
        make_package(name, "update.bin");
        EXPECT_EQ(update_firmware(name.c_str()), 0) << name;
        EXPECT_EQ(read_file(box + "/home/debian/Firmware_Update/update.bin"), "firmware " + name + "\n") << name;
        EXPECT_FALSE(file_exists(box + "/home/debian/Firmware_Update/decoy.bin")) << name;
    }
    EXPECT_EQ(update_firmware("fw*"), -1) << "no file of that name";
    EXPECT_TRUE(sys_message(0).ends_with(" Firmware Update File not found"));
    EXPECT_FALSE(file_exists(box + "/sim/usb/PWNED"));
    EXPECT_FALSE(file_exists(box + "/home/debian/PWNED"));
    EXPECT_FALSE(file_exists("PWNED"));
}

TEST_F(Firmware, NamesThatAreNoPlainFileNameAreRefusedAndNothingRuns) {
    make_package("evil", "payload.bin");
    const std::string names[] = {"../sim/usb/evil", "sub/evil", "..", "../x", "line\nbreak", "tab\tname", "",
                                 std::string(201, 'n')};
    for (const std::string& name : names) {
        EXPECT_EQ(update_firmware(name.c_str()), -1) << name;
        EXPECT_TRUE(old_package_kept()) << name;
    }
    EXPECT_EQ(update_firmware(nullptr), -1);
    EXPECT_TRUE(sys_message(0).ends_with(" Firmware Update File name not valid"));
    std::string commands = read_file(box + "/sim/commands.log");
    EXPECT_EQ(commands.find("unzip"), std::string::npos) << commands;
    EXPECT_EQ(commands.find("Firmware_Update"), std::string::npos) << commands;
    EXPECT_FALSE(file_exists(box + "/sim/usb/PWNED"));
    EXPECT_FALSE(file_exists("PWNED"));
}

TEST_F(Firmware, MissingOrBrokenPackageIsNoSuccessAndKeepsTheStagedOne) {
    EXPECT_EQ(update_firmware("absent"), -1);
    EXPECT_TRUE(sys_message(0).ends_with(" Firmware Update File not found"));
    EXPECT_TRUE(old_package_kept());

    write_file(box + "/sim/usb/broken.zip", "this is not a zip archive");
    EXPECT_EQ(update_firmware("broken"), -1);
    EXPECT_TRUE(sys_message(0).ends_with(" Firmware Update Failed"));
    EXPECT_TRUE(old_package_kept());
    EXPECT_FALSE(file_exists(box + "/home/debian/Firmware_Update.new"));
    EXPECT_EQ(log_text(box).find("Firmware Update OK"), std::string::npos);

    run_command({"rm", "-r", "-f", "/sim/usb"});
    check_usb_drive();
    ASSERT_EQ(get_usb_connected(), 0);
    EXPECT_EQ(update_firmware("broken"), -1);
    EXPECT_NE(log_text(box).find("USB not found"), std::string::npos);
    EXPECT_TRUE(old_package_kept());
}

// A package that would unpack anything but files and folders (a link that
// leads off the staging folder, a named pipe, a device) is refused before
// anything is staged; so is a package that is itself a link.
TEST_F(Firmware, PackageWithAnEntryThatIsNoFileOrFolderIsRefusedAndNothingStaged) {
    const std::string work = box + "/sim/pkg";
    mkdir(work.c_str(), 0755);
    mkdir((work + "/lib").c_str(), 0755);
    write_file(box + "/sim/outside", "not part of any package\n");
    ASSERT_EQ(symlink((box + "/sim/outside").c_str(), (work + "/lib/outside").c_str()), 0);
    // Patches the mode of the central directory's entry `member` (the upper
    // half of its outside attributes), as an archive made elsewhere may hold it.
    auto set_mode = [&](const std::string& name, const std::string& member, uint32_t mode) {
        const std::string path = box + "/sim/usb/" + name + ".zip";
        std::string zip = read_file(path);
        for (size_t e = zip.find(std::string("PK\x01\x02", 4)); e != std::string::npos;
             e = zip.find(std::string("PK\x01\x02", 4), e + 4)) {
            const size_t name_len = static_cast<uint8_t>(zip[e + 28]) | static_cast<uint8_t>(zip[e + 29]) << 8;
            if (zip.compare(e + 46, name_len, member) != 0) continue;
            zip[e + 40] = static_cast<char>(mode & 0xff);
            zip[e + 41] = static_cast<char>(mode >> 8);
        }
        write_file(path, zip);
    };
    struct {
        const char* name;
        std::vector<std::string> more;
        const char* patched_member;
        uint32_t mode;
        const char* why;
    } cases[] = {
        {"with-link", {"lib", "lib/outside"}, nullptr, 0, "lib/outside is a symbolic link"},
        {"with-pipe", {}, "update.bin", S_IFIFO | 0644, "update.bin is a named pipe"},
        {"with-device", {}, "update.bin", S_IFCHR | 0644, "update.bin is a device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_package(c.name, "update.bin", c.more);
        if (c.patched_member) set_mode(c.name, c.patched_member, c.mode);
        EXPECT_EQ(update_firmware(c.name), -1);
        EXPECT_TRUE(sys_message(0).ends_with(" Firmware Update Failed"));
        EXPECT_TRUE(old_package_kept());
        EXPECT_FALSE(file_exists(box + "/home/debian/Firmware_Update/update.bin"));
        EXPECT_FALSE(file_exists(box + "/home/debian/Firmware_Update.new"));
        EXPECT_TRUE(test_support::contains(log_text(box), std::string(c.name) + ".zip cannot be staged, " + c.why));
    }
    // The package itself a link to an archive elsewhere.
    make_package("real", "update.bin");
    ASSERT_EQ(rename((box + "/sim/usb/real.zip").c_str(), (box + "/sim/real.zip").c_str()), 0);
    ASSERT_EQ(symlink((box + "/sim/real.zip").c_str(), (box + "/sim/usb/linked.zip").c_str()), 0);
    EXPECT_EQ(update_firmware("linked"), -1);
    EXPECT_TRUE(sys_message(0).ends_with(" Firmware Update Failed"));
    EXPECT_TRUE(old_package_kept());
    EXPECT_EQ(read_file(box + "/sim/outside"), "not part of any package\n");
    EXPECT_EQ(log_text(box).find("Firmware Update OK"), std::string::npos);
}

namespace {

uint32_t crc32_of(const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

struct zip_member {
    std::string name;
    uint32_t mode;   // file type and permissions, as stored by a Unix zip
    std::string data;
};

// A stored (uncompressed) zip archive of the members, made by "Unix", with
// the end record's entry counts as they would be written in 16 bits.
std::string zip_of(const std::vector<zip_member>& members) {
    std::string out, dir;
    for (const zip_member& m : members) {
        const uint32_t offset = static_cast<uint32_t>(out.size());
        const uint32_t crc = crc32_of(m.data);
        put32(out, 0x04034b50);
        put16(out, 10);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0x21);   // 1980-01-01
        put32(out, crc);
        put32(out, static_cast<uint32_t>(m.data.size()));
        put32(out, static_cast<uint32_t>(m.data.size()));
        put16(out, static_cast<uint32_t>(m.name.size()));
        put16(out, 0);
        out += m.name + m.data;
        put32(dir, 0x02014b50);
        put16(dir, 3 << 8 | 30);
        put16(dir, 10);
        put16(dir, 0);
        put16(dir, 0);
        put16(dir, 0);
        put16(dir, 0x21);
        put32(dir, crc);
        put32(dir, static_cast<uint32_t>(m.data.size()));
        put32(dir, static_cast<uint32_t>(m.data.size()));
        put16(dir, static_cast<uint32_t>(m.name.size()));
        put16(dir, 0);
        put16(dir, 0);
        put16(dir, 0);
        put16(dir, 0);
        put32(dir, m.mode << 16 | (S_ISDIR(m.mode) ? 0x10 : 0));
        put32(dir, offset);
        dir += m.name;
    }
    const uint32_t dir_offset = static_cast<uint32_t>(out.size());
    out += dir;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint32_t>(members.size() & 0xffff));
    put16(out, static_cast<uint32_t>(members.size() & 0xffff));
    put32(out, static_cast<uint32_t>(dir.size()));
    put32(out, dir_offset);
    put16(out, 0);
    return out;
}

}  // namespace

// unzip reads the whole central directory, whatever the end record counts:
// a package whose count wrapped past 65,535 (or that needs zip64, whose
// records unzip would read instead) is refused, however plain the entries
// the count covers.
TEST_F(Firmware, PackageWhoseEndRecordMiscountsItsEntriesIsRefused) {
    write_file(box + "/sim/outside", "not part of any package\n");
    std::vector<zip_member> wrapped;
    for (unsigned i = 0; i < 65536; ++i) {
        char name[16];
        snprintf(name, sizeof name, "%04x/", i);
        wrapped.push_back({name, S_IFDIR | 0755, ""});
    }
    wrapped.push_back({"lnk", S_IFLNK | 0777, box + "/sim/outside"});
    std::string zip64 = zip_of({{"update.bin", S_IFREG | 0644, "firmware\n"}});
    zip64.replace(zip64.size() - 14, 4, "\xff\xff\xff\xff");   // both entry counts
    struct {
        const char* name;
        std::string zip;
        const char* why;
    } cases[] = {
        {"wrapped", zip_of(wrapped), "its end record counts 1 entries, its directory holds 65537"},
        {"zip64", zip64, "it needs zip64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(box + "/sim/usb/" + c.name + ".zip", c.zip);
        EXPECT_EQ(update_firmware(c.name), -1);
        EXPECT_TRUE(sys_message(0).ends_with(" Firmware Update Failed"));
        EXPECT_TRUE(test_support::contains(log_text(box), std::string(c.name) + ".zip cannot be staged, " + c.why));
        EXPECT_TRUE(old_package_kept());
        EXPECT_FALSE(file_exists(box + "/home/debian/Firmware_Update.new"));
        EXPECT_FALSE(file_exists(box + "/home/debian/Firmware_Update/lnk"));
    }
    // The same members, counted right, are refused for the link.
    wrapped.erase(wrapped.begin(), wrapped.end() - 2);
    write_file(box + "/sim/usb/counted.zip", zip_of(wrapped));
    EXPECT_EQ(update_firmware("counted"), -1);
    EXPECT_TRUE(test_support::contains(log_text(box), "counted.zip cannot be staged, lnk is a symbolic link"));
    EXPECT_EQ(read_file(box + "/sim/outside"), "not part of any package\n");
}

// A package that unzip cannot unpack whole (a member fails its check after
// a part of it was written) is not staged, and nothing of it stays on board.
TEST_F(Firmware, PackageThatDoesNotUnpackWholeIsNotStaged) {
    std::string zip = zip_of({{"a.bin", S_IFREG | 0644, "first member\n"}, {"update.bin", S_IFREG | 0644, "firmware\n"}});
    zip[zip.find("firmware\n")] = 'F';
    write_file(box + "/sim/usb/cut.zip", zip);
    EXPECT_EQ(update_firmware("cut"), -1);
    EXPECT_TRUE(sys_message(0).ends_with(" Firmware Update Failed"));
    EXPECT_TRUE(old_package_kept());
    EXPECT_FALSE(file_exists(box + "/home/debian/Firmware_Update/a.bin"));
    EXPECT_FALSE(file_exists(box + "/home/debian/Firmware_Update.new"));
    EXPECT_FALSE(file_exists(box + "/home/debian/Firmware_Update.zip"));
    EXPECT_TRUE(test_support::contains(log_text(box), "Firmware Update: unzip failed with exit status"));
}

// A stick pulled as the scene pulls it: its files stay in sim/usb, but the
// board sees no device, the mounts in place lead nowhere until the check
// removes them, and the same stick put back is found and mounted again.
TEST(UsbCheck, PulledStickKeepsItsFilesButNothingReachesThem) {
    std::string box = fresh_sandbox();
    lang_Init();
    start_stick(box, true);
    ASSERT_EQ(get_usb_connected(), 1);
    write_file(box + "/home/debian/USB_Storage/Vantorel_Data/a.csv", "written before\n");

    host_set_stick_pulled(true);
    EXPECT_NE(run_command({"file", "/dev/sda1"}), 0);
    EXPECT_NE(run_command({"file", "-s", "/dev/sda1"}), 0);
    struct stat st;
    EXPECT_NE(stat((box + "/home/debian/USB_Storage/Vantorel_Data").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(read_file(box + "/sim/usb/Vantorel_Data/a.csv"), "written before\n");
    check_usb_drive();
    EXPECT_EQ(get_usb_connected(), 0);
    EXPECT_FALSE(is_link(box + "/home/debian/USB_Storage"));
    EXPECT_FALSE(is_link(box + "/home/viewer/USB_Storage"));
    EXPECT_NE(run_command({"mount", "-o", "flush,umask=000", "/dev/sda1", "/home/debian/USB_Storage"}), 0);

    host_set_stick_pulled(false);
    check_usb_drive();
    EXPECT_EQ(get_usb_connected(), 1);
    EXPECT_TRUE(sys_message(0).ends_with(" USB drive found"));
    EXPECT_EQ(read_file(box + "/home/debian/USB_Storage/Vantorel_Data/a.csv"), "written before\n");
    pull();
    check_usb_drive();   // the next test finds no stick
}
