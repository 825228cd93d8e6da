// A power cut while the settings file is rewritten: a child process that is
// rewriting it dies at a chosen point of the write (SIGKILL, like a cut
// supply), and the file that the next start reads must be the old one,
// whole.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "measurement_fixture.h"

namespace {
// Where the child dies: 0 nowhere, 1 at the flush to the disk (data written,
// not yet synced), 2 after the new file is complete, before it replaces the
// old one.
std::atomic<int> die_at{0};
void die_if(int point) {
    if (die_at.load() == point) kill(getpid(), SIGKILL);
}
}  // namespace

// The test binary's own fsync and rename stand in front of the C library's
// for every caller in this process (the settings writer among them).
extern "C" int fsync(int fd) {
    die_if(1);
    using fn = int (*)(int);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
    die_if(2);
    using fn = int (*)(const char*, const char*);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "rename"));
    return real(from, to);
}

namespace {

using PowerCut = MeasurementSandbox;

TEST_F(PowerCut, RewriteCutShortLeavesTheOldFileWhole) {
    for (int point : {1, 2}) {
        set_channels(1);
        read_retro_settings();
        set_rpm_limit(1111.0f, 1);
        const std::string old_text = settings_text();
        ASSERT_EQ(settings_lines().size(), 1065u);

        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            die_at.store(point);
            set_rpm_limit(2222.0f, 1);   // dies inside the rewrite
            _exit(0);                    // reached only if it did not die
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "point " << point;
        EXPECT_EQ(WTERMSIG(status), SIGKILL);

        // The old file is untouched; what the child wrote lies beside it.
        EXPECT_EQ(settings_text(), old_text) << "point " << point;
        std::string tmp = test_support::read_file(settings_path() + ".tmp");
        EXPECT_NE(tmp.find("RPML 2222.000000\n"), std::string::npos) << "point " << point;

        // The next start reads the old values, and the next rewrite works.
        read_retro_settings();
        EXPECT_FLOAT_EQ(get_rpm_limit(), 1111.0f);
        set_rpm_limit(3333.0f, 1);
        EXPECT_EQ(stored_value("RPML"), "3333.000000");
        EXPECT_EQ(settings_lines().size(), 1065u);
    }
}

}  // namespace
