// Turns a plain UBX capture (a receiver's byte stream, text lines and
// damaged frames allowed in between) into a GPS replay file: every checked
// frame as it was, followed by an 8-byte time stamp (seconds and
// nanoseconds, signed 32-bit little-endian each). The stamps are the
// capture's own time (positioning/capture_replay.h), so a replay plays at
// the pace the capture was made, the first frame at --start seconds; or,
// with --step-ms, a fixed step apart (as a capture without any time of
// week is). The last frame comes --end-pause-ms after the one before when
// given (so a replay holds the capture's final state for that long, at most
// 2 s at a time, before it starts over).
//
// Usage: ubx-to-replay [--start S] [--step-ms MS] [--end-pause-ms MS] IN OUT
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "positioning/capture_replay.h"

namespace {

void usage() {
    fprintf(stderr,
            "usage: ubx-to-replay [--start S] [--step-ms MS] [--end-pause-ms MS] IN OUT\n"
            "  IN       plain UBX capture (\"-\" reads standard input)\n"
            "  OUT      replay file to write (give it the name GSFN will use, with \".ubx\")\n"
            "  --start S      stamp of the first frame in seconds (default 1000)\n"
            "  --step-ms MS   a fixed time between frames in milliseconds (default: the\n"
            "                 capture's own time of week, or 10 ms when it has none)\n"
            "  --end-pause-ms MS  time before the last frame (default: as the others)\n");
}

bool parse_number(const char* text, double min, double max, double* out) {
    char* end = nullptr;
    errno = 0;
    const double v = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= min && v <= max)) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    capture_stamping_t how;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        double* target = strcmp(argv[i], "--start") == 0          ? &how.start_s
                         : strcmp(argv[i], "--step-ms") == 0      ? &how.step_ms
                         : strcmp(argv[i], "--end-pause-ms") == 0 ? &how.end_pause_ms
                                                                  : nullptr;
        const double max = target == &how.start_s ? 2e9 : 1e6;
        if (target == nullptr || !parse_number(argv[i + 1], 0.0, max, target)) {
            usage();
            return 2;
        }
    }
    if (argc - i != 2) {
        usage();
        return 2;
    }
    FILE* in = strcmp(argv[i], "-") == 0 ? stdin : fopen(argv[i], "rb");
    if (in == nullptr) {
        fprintf(stderr, "ubx-to-replay: cannot open %s: %s\n", argv[i], strerror(errno));
        return 1;
    }
    std::vector<uint8_t> capture;
    uint8_t buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;) capture.insert(capture.end(), buf, buf + n);
    const bool read_ok = !ferror(in);
    if (in != stdin) fclose(in);
    if (!read_ok) {
        fprintf(stderr, "ubx-to-replay: reading %s failed\n", argv[i]);
        return 1;
    }
    const capture_replay_t replay = capture_to_replay(capture.data(), capture.size(), how);
    FILE* out = fopen(argv[i + 1], "wb");
    if (out == nullptr) {
        fprintf(stderr, "ubx-to-replay: cannot create %s: %s\n", argv[i + 1], strerror(errno));
        return 1;
    }
    const bool ok = fwrite(replay.bytes.data(), 1, replay.bytes.size(), out) == replay.bytes.size();
    if (fclose(out) != 0 || !ok) {
        fprintf(stderr, "ubx-to-replay: writing %s failed\n", argv[i + 1]);
        return 1;
    }
    fprintf(stderr, "ubx-to-replay: %zu frames written, %u with a bad checksum and %u too long dropped\n",
            replay.frames, replay.bad_checksum, replay.oversize);
    if (replay.own_time) {
        fprintf(stderr, "ubx-to-replay: stamped at the capture's own time, %.3f s from the first frame to the last",
                replay.span_s);
        if (replay.breaks > 0)
            fprintf(stderr, "; its time of week went back, or on by more than %.0f s, %d time%s: taken as a new start",
                    kCaptureLongestGapS, replay.breaks, replay.breaks == 1 ? "" : "s");
        fprintf(stderr, "\n");
    } else if (how.step_ms < 0.0 && replay.frames > 0) {
        fprintf(stderr, "ubx-to-replay: the capture holds no time of week, frames stamped %g ms apart\n",
                replay.step_ms);
    }
    return 0;
}
