// Prints what the daemon's UBX reader makes of a capture: one line per
// checked frame, with the fields the GPS thread uses for the kinds it parses,
// then a summary line on standard error.
//
// Usage: ubx-decode FILE...      ("-" reads standard input)
#include <cstdio>
#include <cstring>
#include <string>

#include "positioning/ubx.h"

namespace {

// Looks up the class and id in a fixed table by linear search and returns "-" for any pair not
// listed.
const char* kind_name(uint8_t cls, uint8_t id) {
    struct {
        uint8_t cls, id;
        const char* name;
    } static const names[] = {
        {0x01, 0x07, "NAV-PVT"},    {0x28, 0x00, "HNR-PVT"},    {0x01, 0x09, "NAV-ODO"}, {0x10, 0x10, "ESF-STATUS"},
        {0x01, 0x35, "NAV-SAT"},    {0x05, 0x01, "ACK-ACK"},    {0x05, 0x00, "ACK-NAK"}, {0x10, 0x02, "ESF-MEAS"},
        {0x0A, 0x04, "MON-VER"},    {0x06, 0x00, "CFG-PRT"},    {0x06, 0x01, "CFG-MSG"}, {0x06, 0x09, "CFG-CFG"},
        {0x01, 0x02, "NAV-POSLLH"}, {0x01, 0x03, "NAV-STATUS"},
    };
    for (const auto& n : names)
        if (n.cls == cls && n.id == id) return n.name;
    return "-";
}

// The satellite count is printed only when nav is set, which print_message does for NAV-PVT and
// not for HNR-PVT.
void print_pvt(const ubx_pvt_t& p, bool nav) {
    printf(" time=%04d-%02d-%02dT%02d:%02d:%02d nano=%d valid=0x%02x fix=%u flags=0x%02x lat_e7=%d lon_e7=%d "
           "hmsl_mm=%d gspeed_mm_s=%d hacc_mm=%u",
           p.year, p.month, p.day, p.hour, p.minute, p.second, p.nano, p.valid, p.fix_type, p.flags, p.lat_e7,
           p.lon_e7, p.height_msl_mm, p.g_speed_mm_s, p.h_acc_mm);
    if (nav) printf(" numsv=%u", p.num_sv);
}

// Prints class, id, length and name, then the fields of the first decoder in this chain that
// accepts the frame.
void print_message(const ubx_message_t& m) {
    printf("%02x %02x %4d %-10s", m.msg_class, m.msg_id, m.length, kind_name(m.msg_class, m.msg_id));
    ubx_pvt_t pvt;
    ubx_odo_t odo;
    ubx_esf_status_t esf;
    static ubx_nav_sat_t sat;
    if (ubx_decode_nav_pvt(&m, &pvt)) {
        print_pvt(pvt, true);
    } else if (ubx_decode_hnr_pvt(&m, &pvt)) {
        print_pvt(pvt, false);
    } else if (ubx_decode_nav_odo(&m, &odo)) {
        printf(" distance_m=%u total_m=%u std_m=%u", odo.distance_m, odo.total_m, odo.distance_std_m);
    } else if (ubx_decode_esf_status(&m, &esf)) {
        printf(" version=%u fusion=%u sensors=%u", esf.version, esf.fusion_mode, esf.num_sens);
        // Each sensor block is read straight from the payload, four bytes from offset 16, so block
        // 2 is bytes 24 to 27.
        for (int i = 0; i < esf.blocks_present; ++i) {
            const uint8_t* b = m.payload + 16 + 4 * i;
            printf(" [%02x %02x %u %02x]", b[0], b[1], b[2], b[3]);
        }
    } else if (ubx_decode_nav_sat(&m, &sat)) {
        int used = 0;
        // Bit 3 of each kept satellite's flags counts it as used: flags 0x1F add one, 0x04 add
        // none.
        for (int i = 0; i < sat.num_present; ++i) used += (sat.sv[i].flags >> 3) & 1;
        printf(" itow=0x%08x svs=%u kept=%u used=%d", sat.itow, sat.num_svs, sat.num_present, used);
    } else if ((m.msg_class == 0x05) && m.length >= 2) {
        printf(" for=%02x %02x", m.payload[0], m.payload[1]);
    }
    printf("\n");
}

// The framer's state carries across reads, so a frame split at a 64 KiB boundary still completes.
// Returns -1 only on a read error.
int decode(FILE* in, ubx_framer_t* f) {
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        for (size_t i = 0; i < n; ++i)
            if (ubx_framer_push(f, buf[i])) print_message(f->msg);
    return ferror(in) ? -1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE...   (- for standard input)\n", argv[0]);
        return 2;
    }
    static ubx_framer_t f;
    int rc = 0;
    for (int a = 1; a < argc; ++a) {
        // Resetting per file keeps a partial frame at one file's end from joining the next. It
        // also clears the counters, so the summary covers only the last file named.
        ubx_framer_reset(&f);
        FILE* in = strcmp(argv[a], "-") == 0 ? stdin : fopen(argv[a], "rb");
        if (!in) {
            fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[a]);
            rc = 1;
            continue;
        }
        // A failed read marks the status but does not stop the remaining files.
        if (decode(in, &f) != 0) rc = 1;
        if (in != stdin) fclose(in);
    }
    fprintf(stderr, "frames=%u bad_checksum=%u oversize=%u\n", f.frames, f.bad_checksum, f.oversize);
    return rc;
}
