// A pseudo-terminal standing in for a serial device, for the tests of the
// serial ports: the daemon opens the linked path, the test keeps both sides
// and reads the line settings from the master.
#pragma once

#include <gtest/gtest.h>

#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace test_support {

struct LinkedPty {
    int master = -1;
    int slave = -1;
    explicit LinkedPty(const std::string& link) {
        char name[256];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
        unlink(link.c_str());
        if (symlink(name, link.c_str()) != 0) {
            close(master);
            master = -1;
        }
    }
    ~LinkedPty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    LinkedPty(const LinkedPty&) = delete;
    LinkedPty& operator=(const LinkedPty&) = delete;
};

// The line settings of a serial port: raw 8N1 without flow control at
// `speed`, with the given blocking-read parameters.
inline void expect_line_settings(int master, speed_t speed, int vmin, int vtime, const char* what) {
    struct termios t;
    ASSERT_EQ(tcgetattr(master, &t), 0) << what;
    EXPECT_EQ(cfgetospeed(&t), speed) << what;
    EXPECT_EQ(cfgetispeed(&t), speed) << what;
    EXPECT_EQ(t.c_cflag & (CSIZE | CREAD | CLOCAL | PARENB | CSTOPB | CRTSCTS),
              static_cast<tcflag_t>(CS8 | CREAD | CLOCAL)) << what;
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR)) << what;
    EXPECT_EQ(t.c_oflag, 0u) << what;
    EXPECT_EQ(t.c_lflag, 0u) << what;
    EXPECT_EQ(t.c_cc[VMIN], vmin) << what;
    EXPECT_EQ(t.c_cc[VTIME], vtime) << what;
}

}  // namespace test_support
