// Speed of the UBX reader on a large capture: the framer and decoders alone,
// and the whole reader path over a pseudo-terminal (read, frame, copy, as
// COMReadNextUbx does). Prints frames per second.
//
// Usage: ubx-bench [CAPTURE] [MEGABYTES]
//   CAPTURE defaults to tests/data/ubx/gpsd-ublox-neo-m8l.log, repeated to
//   MEGABYTES (default 64) of input.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "positioning/ubx.h"

namespace {

// Returns the seconds elapsed since t0 as a double, measured on the monotonic steady clock so that
// wall-clock changes cannot skew the timings.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Reads the whole file in 64 KiB chunks. An unopenable file yields an empty vector, which main
// reports the same way as an empty capture.
std::vector<uint8_t> load(const char* path) {
    std::vector<uint8_t> out;
    FILE* f = fopen(path, "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string src = std::string(argc > 1 ? argv[1] : "tests/data/ubx/gpsd-ublox-neo-m8l.log");
    const size_t mb = argc > 2 ? strtoul(argv[2], nullptr, 10) : 64;
    std::vector<uint8_t> one = load(src.c_str());
    if (one.empty()) {
        fprintf(stderr, "usage: %s [CAPTURE] [MEGABYTES]: cannot read %s\n", argv[0], src.c_str());
        return 2;
    }
    std::vector<uint8_t> big;
    // Only whole copies of the capture are appended, so the input is the largest multiple of its
    // size within MEGABYTES. A capture larger than that, or a MEGABYTES of 0, leaves big empty.
    big.reserve(mb << 20);
    while (big.size() + one.size() <= (mb << 20)) big.insert(big.end(), one.begin(), one.end());

    // Framer and decoders.
    static ubx_framer_t f;
    ubx_framer_reset(&f);
    uint64_t decoded = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (uint8_t b : big) {
        // A true result means a complete, checked frame now sits in f.msg. Every other byte just
        // advances the framer.
        if (!ubx_framer_push(&f, b)) continue;
        ubx_pvt_t pvt;
        static ubx_nav_sat_t sat;
        ubx_esf_status_t esf;
        // All four decoders see every frame and their results are summed, so decoded counts
        // acceptances rather than frames.
        decoded += ubx_decode_nav_pvt(&f.msg, &pvt) + ubx_decode_hnr_pvt(&f.msg, &pvt) +
                   ubx_decode_nav_sat(&f.msg, &sat) + ubx_decode_esf_status(&f.msg, &esf);
    }
    double s = seconds_since(t0);
    printf("framer+decoders: %.1f MB, %u frames (%llu decoded) in %.3f s: %.0f frames/s, %.1f MB/s\n",
           big.size() / 1048576.0, f.frames, static_cast<unsigned long long>(decoded), s, f.frames / s,
           big.size() / 1048576.0 / s);
    // The reader pass stops after this many frames, because the writer never closes its side and
    // the reader would otherwise wait out its timeout.
    const uint32_t frames_expected = f.frames;

    // The reader over a pseudo-terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 1;
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    struct termios t;
    tcgetattr(slave, &t);
    // Raw mode passes bytes unaltered. VMIN 1 with VTIME 0 makes each read return as soon as one
    // byte is there.
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(slave, TCSANOW, &t);
    // Writes in blocks of at most 4096 bytes on a separate thread; blocking writes wait while the
    // pseudo-terminal's buffer is full, so writer and reader run together.
    std::thread writer([&] {
        size_t off = 0;
        while (off < big.size()) {
            ssize_t w = write(master, big.data() + off, std::min<size_t>(4096, big.size() - off));
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
    });
    static ubx_reader_t r;
    ubx_reader_reset(&r);
    static ubx_message_t copy;
    uint32_t got = 0;
    t0 = std::chrono::steady_clock::now();
    while (got < frames_expected) {
        // A null result ends the pass early; got then falls short and the exit status is 1.
        const ubx_message_t* m = ubx_reader_next(&r, slave, 1000);
        if (m == nullptr) break;
        // The copy is timed as part of the reader path.
        memcpy(&copy, m, sizeof copy);
        ++got;
    }
    s = seconds_since(t0);
    writer.join();
    printf("reader over a pseudo-terminal: %u of %u frames in %.3f s: %.0f frames/s\n", got, frames_expected, s,
           got / s);
    close(slave);
    close(master);
    // The exit status is 0 only if every frame the framer found also came through the
    // pseudo-terminal.
    return got == frames_expected ? 0 : 1;
}
