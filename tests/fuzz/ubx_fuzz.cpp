// libFuzzer target: arbitrary bytes through the UBX framer, every decoder,
// the acknowledgement search and the GPS thread's dispatch with its texts.
// Built by tools/fuzz-ubx (clang, -fsanitize=fuzzer,address,undefined).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/host.h"
#include "positioning/gps.h"
#include "positioning/gps_values.h"
#include "positioning/ubx.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Commands the dispatch runs (the clock step) land in a sandbox.
    char tmpl[] = "/tmp/vantorel-fuzz-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) abort();
    setenv("VANTOREL_ROOT", dir, 1);
    if (host_root_init() != 0) abort();
    gps_reset_records();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ubx_framer_t framer;
    ubx_framer_reset(&framer);
    for (size_t i = 0; i < size; ++i) {
        if (!ubx_framer_push(&framer, data[i])) continue;
        const ubx_message_t* m = &framer.msg;
        ubx_pvt_t pvt;
        ubx_odo_t odo;
        ubx_esf_status_t esf;
        static ubx_nav_sat_t sat;
        ubx_decode_nav_pvt(m, &pvt);
        ubx_decode_hnr_pvt(m, &pvt);
        ubx_decode_nav_odo(m, &odo);
        ubx_decode_esf_status(m, &esf);
        ubx_decode_nav_sat(m, &sat);
        gps_process_message(m);
    }
    // Decoders must also hold against any class, id and length, checksum or not.
    if (size >= 4) {
        static ubx_message_t raw;
        raw.msg_class = data[0];
        raw.msg_id = data[1];
        raw.length = (data[2] | (data[3] << 8)) % 1024;
        size_t n = size - 4 < sizeof raw.payload ? size - 4 : sizeof raw.payload;
        for (size_t i = 0; i < n; ++i) raw.payload[i] = data[4 + i];
        ubx_pvt_t pvt;
        ubx_esf_status_t esf;
        static ubx_nav_sat_t sat;
        ubx_decode_nav_pvt(&raw, &pvt);
        ubx_decode_hnr_pvt(&raw, &pvt);
        ubx_decode_esf_status(&raw, &esf);
        ubx_decode_nav_sat(&raw, &sat);
        gps_data_t d = get_current_gps_data();
        d.esf_num_sensors = data[2];
        d.esf_fusion_mode = data[3];
        gps_esf_to_string(1, d, &raw);
    }
    ubx_find_ack(data, static_cast<int>(size > 4096 ? 4096 : size), 0x06, 0x01);
    gps_sat_data_t s = gps_get_sat_data();
    gps_navsat_to_string(&s);
    get_gps_nav_string();
    get_gps_esf_string();
    return 0;
}
