// Turns a plain UBX capture (a receiver's byte stream, text lines and
// damaged frames allowed in between) into a GPS replay file: every checked
// frame as it was, followed by an 8-byte time stamp (seconds and
// nanoseconds, signed 32-bit little-endian each). The stamps are chosen:
// the first frame at --start seconds, each further frame --step-ms later,
// the last one --end-pause-ms later (so a replay holds the capture's final
// state for that long, at most 2 s at a time, before it starts over).
//
// Usage: ubx-to-replay [--start S] [--step-ms MS] [--end-pause-ms MS] IN OUT
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "positioning/ubx.h"

namespace {

void usage() {
    fprintf(stderr,
            "usage: ubx-to-replay [--start S] [--step-ms MS] [--end-pause-ms MS] IN OUT\n"
            "  IN       plain UBX capture (\"-\" reads standard input)\n"
            "  OUT      replay file to write (give it the name GSFN will use, with \".ubx\")\n"
            "  --start S      stamp of the first frame in seconds (default 1000)\n"
            "  --step-ms MS   time between frames in milliseconds (default 10)\n"
            "  --end-pause-ms MS  time before the last frame (default: the step)\n");
}

bool parse_number(const char* text, double min, double max, double* out) {
    char* end = nullptr;
    errno = 0;
    const double v = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= min && v <= max)) return false;
    *out = v;
    return true;
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int b = 0; b < 4; ++b) p[b] = static_cast<uint8_t>(v >> (8 * b));
}

}  // namespace

int main(int argc, char** argv) {
    double start = 1000.0;
    double step_ms = 10.0;
    double end_pause_ms = -1.0;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        double* target = strcmp(argv[i], "--start") == 0          ? &start
                         : strcmp(argv[i], "--step-ms") == 0      ? &step_ms
                         : strcmp(argv[i], "--end-pause-ms") == 0 ? &end_pause_ms
                                                                  : nullptr;
        const double max = target == &start ? 2e9 : 1e6;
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
    FILE* out = fopen(argv[i + 1], "wb");
    if (out == nullptr) {
        fprintf(stderr, "ubx-to-replay: cannot create %s: %s\n", argv[i + 1], strerror(errno));
        if (in != stdin) fclose(in);
        return 1;
    }
    static ubx_framer_t f;
    ubx_framer_reset(&f);
    std::vector<std::vector<uint8_t>> frames;
    for (int c; (c = fgetc(in)) != EOF;) {
        if (!ubx_framer_push(&f, static_cast<uint8_t>(c))) continue;
        const ubx_message_t& m = f.msg;
        std::vector<uint8_t> frame(8 + static_cast<size_t>(m.length) + 8);
        const size_t n = ubx_encode(m.msg_class, m.msg_id, m.payload, static_cast<uint16_t>(m.length), frame.data(),
                                    frame.size() - 8);
        if (n > 0) frames.push_back(std::move(frame));
    }
    if (in != stdin) fclose(in);
    const int64_t step_ns = static_cast<int64_t>(step_ms * 1e6);
    int64_t t = static_cast<int64_t>(start * 1e9);
    bool ok = true;
    for (size_t k = 0; k < frames.size() && ok; ++k) {
        if (k > 0) t += (k + 1 == frames.size() && end_pause_ms >= 0) ? static_cast<int64_t>(end_pause_ms * 1e6) : step_ns;
        std::vector<uint8_t>& frame = frames[k];
        const size_t n = frame.size() - 8;
        put_le32(frame.data() + n, static_cast<uint32_t>(t / 1000000000));
        put_le32(frame.data() + n + 4, static_cast<uint32_t>(t % 1000000000));
        ok = fwrite(frame.data(), 1, frame.size(), out) == frame.size();
    }
    const size_t written = frames.size();
    if (fclose(out) != 0 || !ok) {
        fprintf(stderr, "ubx-to-replay: writing %s failed\n", argv[i + 1]);
        return 1;
    }
    fprintf(stderr, "ubx-to-replay: %zu frames written, %u with a bad checksum and %u too long dropped\n", written,
            f.bad_checksum, f.oversize);
    return 0;
}
