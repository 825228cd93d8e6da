/*
 * Turns the shared GPS records into the values and texts the ports read: degrees, altitude, speed
 * and distance in the user's unit, fix labels by source, and satellite and sensor-status listings.
 * The unit and speed label come from the installed gps_hooks; until set_gps_hooks replaces them,
 * the defaults give metric, km/h and an empty description. Each text function writes into its own
 * thread_local buffer and returns it, so a result stays valid only until the same function runs
 * again on that thread. The longer listings are built with text_builder, which cuts text at the
 * buffer's end rather than writing past it.
 */
#include "positioning/gps_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "positioning/gps_sim.h"

namespace {

// Appends formatted pieces to a fixed buffer; a piece that does not fit is
// cut at the buffer's end, and later pieces add nothing.
class text_builder {
public:
    // With a zero capacity nothing is written here, and every add returns at once because pos_ + 1
    // >= 0 holds.
    text_builder(char* buf, size_t cap) : buf_(buf), cap_(cap) {
        if (cap_ > 0) buf_[0] = '\0';
    }
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        // Stops once only the terminator's byte is left; for example, with cap 256 and pos_ 255,
        // nothing more is added.
        if (pos_ + 1 >= cap_) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf_ + pos_, cap_ - pos_, fmt, ap);
        va_end(ap);
        if (n < 0) return;
        // vsnprintf returns the length it wanted, not what it wrote. The clamp keeps pos_ on the
        // terminator so later adds see a full buffer. For example, with cap 10 and pos 6, a piece
        // of 8 characters writes 3 of them, n is 8, and pos_ becomes 14 and is clamped to 9.
        pos_ += static_cast<size_t>(n);
        if (pos_ > cap_ - 1) pos_ = cap_ - 1;
    }
    const char* text() const { return buf_; }

private:
    char* buf_;
    size_t cap_;
    size_t pos_ = 0;
};

// Each text has its own buffer for each thread, so gps_get_string can copy the four texts one
// after another into all_buf without one overwriting another.
thread_local char status_buf[256];
thread_local char dttm_buf[256];
thread_local char nav_buf[256];
thread_local char odo_buf[256];
thread_local char info_buf[256];
thread_local char freq_buf[512];
// get_gps_est_string and gps_esf_to_string share this buffer, so calling either overwrites the
// other's last result on the same thread.
thread_local char esf_buf[2048];  // also the estimate text
thread_local char sat_list_buf[4096];
thread_local char sv_buf[256];
thread_local char all_buf[1024];

// Indexed by GNSS id 0 to 6; GetLabel4GnssId returns "(unknown)" for any id above that.
const char* const kGnssLabels[] = {"GPS", "SBAS", "Galileo", "BeiDou", "IMES", "QZSS", "GLONASS"};

// The height is in millimetres; for example, 15600 mm gives 15.6 m, or about 51.2 ft.
double altitude_user(int32_t height_mm, bool english) {
    const float h = static_cast<float>(height_mm);
    return english ? static_cast<double>(h) * 0.00328084 : static_cast<double>(h) * 0.001;
}

// Any nonzero unit type from the hooks counts as English units.
bool english_units() { return gps_user_unit_type() != 0; }

}  // namespace

namespace {
uint32_t metric() { return 0; }
const char* metric_speed_units() { return "km/h"; }
int no_description(char* buf, int size) {
    if (buf != nullptr && size > 0) buf[0] = '\0';
    return 0;
}
void nothing_follows() {}
// These are the defaults until set_gps_hooks runs: unit type 0, "km/h", and a description cleared
// to empty. The last two entries do nothing.
gps_hooks_t hooks{metric, metric_speed_units, no_description, nothing_follows, nothing_follows};
}  // namespace

// Copies the whole hook table by value; each later gps_hooks() call reads this copy.
void set_gps_hooks(const gps_hooks_t& h) { hooks = h; }
const gps_hooks_t& gps_hooks() { return hooks; }

uint32_t gps_user_unit_type() { return hooks.unit_type(); }
const char* gps_user_speed_units() { return hooks.speed_units(); }

// Goes through float before scaling; for example, 329027770 gives about 32.902777 degrees.
float gps_degrees_from_e7(int32_t e7) {
    return static_cast<float>(static_cast<double>(static_cast<float>(e7)) * 1e-7);
}

float gps_get_latitude() { return gps_degrees_from_e7(get_current_gps_data().latitude_e7); }
float gps_get_longitude() { return gps_degrees_from_e7(get_current_gps_data().longitude_e7); }
float gps_get_altitude() { return static_cast<float>(get_current_gps_data().height_msl_mm) * 0.001f; }
float get_current_altitude() {
    return static_cast<float>(altitude_user(get_current_gps_data().height_msl_mm, english_units()));
}
float gps_get_currentspeed_m_per_s() { return gps_ground_speed_now(); }
uint32_t gps_get_number_satellites() { return get_current_gps_data().satellites_used; }
gps_fix_type_t gps_get_fix_type() { return get_current_gps_data().pvt_fix; }

// Clears the records through gps_reset_records and always reports 0.
int gps_clear_data() {
    gps_reset_records();
    return 0;
}

namespace {

// snprintf(buf, size, "%.<precision>f%s", v, suffix), written without a
// format string: the get port reads these on most requests.
int format_fixed(char* buf, size_t size, double v, int precision, const char* suffix) {
    // The conversion may use only 360 of the 400 bytes, which leaves room after it for the suffix,
    // whose length strnlen caps at 32.
    char text[400];   // any double in fixed notation, and the suffix
    const auto r = std::to_chars(text, text + 360, v, std::chars_format::fixed, precision);
    // If the number does not fit in 360 characters, snprintf formats the same text instead.
    if (r.ec != std::errc()) return snprintf(buf, size, "%.*f%s", precision, v, suffix);
    size_t len = static_cast<size_t>(r.ptr - text);
    const size_t extra = strnlen(suffix, 32);
    memcpy(text + len, suffix, extra);
    len += extra;
    // Like snprintf, this returns the full length even when the output is cut, and a size of 0
    // writes nothing. For example, 12.3456789 with precision 6 and no suffix gives "12.345679" and
    // returns 9.
    if (size > 0) {
        const size_t n = std::min(len, size - 1);
        memcpy(buf, text, n);
        buf[n] = '\0';
    }
    return static_cast<int>(len);
}

}  // namespace

int gps_get_formatted_latitude(char* buf, size_t size) {
    return format_fixed(buf, size, static_cast<double>(gps_get_latitude()), 6, "");
}

int gps_get_formatted_longitude(char* buf, size_t size) {
    return format_fixed(buf, size, static_cast<double>(gps_get_longitude()), 6, "");
}

int gps_get_formatted_altitude(char* buf, size_t size) {
    // Unlike the other formatters, this returns 0 rather than the text's length.
    if (size == 0) return 0;
    const bool english = english_units();
    snprintf(buf, size, english ? "%.1fft" : "%.1fm", altitude_user(get_current_gps_data().height_msl_mm, english));
    buf[size - 1] = '\0';
    return 0;
}

// Precision 0 rounds to whole units; for example, 30 m/s in metric gives 108, shown as "108km/h",
// or "108" when bare.
int gps_get_formatted_speed(char* buf, size_t size, int bare) {
    return format_fixed(buf, size, static_cast<double>(convert_speed_meters_per_sec_to_user(gps_get_currentspeed_m_per_s())),
                        0, bare ? "" : gps_user_speed_units());
}

int gps_get_formatted_average_speed(char* buf, size_t size, int bare) {
    const float avg = gps_update_average_speed();
    return snprintf(buf, size, "%.1f%s", static_cast<double>(convert_speed_meters_per_sec_to_user(avg)),
                    bare ? "" : gps_user_speed_units());
}

int gps_get_formatted_position_error(char* buf, size_t size, int bare) {
    const double m = static_cast<double>(get_current_gps_data().h_acc_mm) * 0.001;
    return snprintf(buf, size, bare ? "%.2f" : "%.2fm", m);
}

int gps_get_formatted_average_position_error(char* buf, size_t size, int bare) {
    const uint32_t avg = gps_update_average_position_error();
    return snprintf(buf, size, bare ? "%.2f" : "%.2fm", static_cast<double>(avg) * 0.001);
}

// Source 1 labels every fix "Simulated", source 2 adds "(Sim)", and any other source uses the
// receiver labels. A fix above 4 gives empty text.
const char* gps_fix_text(int source, uint32_t fix) {
    if (source == 1) return "Simulated";
    static const char* const receiver[] = {"No Fix", "DR Only", "2D Fix", "3D Fix", "3D + DR"};
    static const char* const replay[] = {"No Fix(Sim)", "DR Only(Sim)", "2D Fix(Sim)", "3D Fix(Sim)", "3D + DR(Sim)"};
    if (fix > 4) return "";
    return source == 2 ? replay[fix] : receiver[fix];
}

int gps_get_formatted_fix_type(char* buf, size_t size) {
    if (buf == nullptr || size == 0) return 0;
    const char* text = gps_fix_text(gps_get_simulate_mode(), gps_get_fix_type());
    // An empty label leaves the buffer empty and returns 0.
    if (text[0] == '\0') {
        buf[0] = '\0';
        return 0;
    }
    return snprintf(buf, size, "%s", text);
}

namespace {
// Metres in one user unit; index 1 is used when the hooks report English units.
constexpr double kMetresPerUser[2] = {1000.0, 1609.34};   // km, mi
double metres_per_user() { return kMetresPerUser[english_units() ? 1 : 0]; }
}  // namespace

// The exact inverse of the conversion below, so that a distance set in the
// user's unit reads back as it was set.
double convert_distance_m_to_user(double m) { return m / metres_per_user(); }
double convert_distance_user_to_m(double value) { return value * metres_per_user(); }

int gps_format_distance_user(char* buf, size_t size, double m) {
    // Rounds to thousandths of the user unit in integers before printing, so a value that rounds
    // to zero prints "0.000" with no minus sign. For example, 1609.34 m in miles gives 1000,
    // printed "1.000", and -2500 m in km gives "-2.500". Negating through unsigned arithmetic
    // keeps the magnitude even for the most negative value.
    const long long thousandths = std::llround(m / (metres_per_user() / 1000.0));
    const unsigned long long a =
        thousandths < 0 ? 0ULL - static_cast<unsigned long long>(thousandths) : static_cast<unsigned long long>(thousandths);
    return snprintf(buf, size, "%s%llu.%03llu", thousandths < 0 ? "-" : "", a / 1000, a % 1000);
}
// For example, 1 m/s becomes 2.2369 mph or 3.6 km/h.
float convert_speed_meters_per_sec_to_user(float m_per_s) {
    return english_units() ? m_per_s * 2.2369f : m_per_s * 3.6f;
}

// The flags byte holds quality in bits 0 to 2, used in bit 3 and health in bits 4 and 5; the
// synthetic source sets 0x18 (used, health 1) on its used satellites.
uint32_t svinfo_qualityInd(const gps_sv_info_t* sv) { return sv->flags & 0x07; }
uint32_t svinfo_svUsed(const gps_sv_info_t* sv) { return (sv->flags >> 3) & 0x01; }
uint32_t svinfo_health(const gps_sv_info_t* sv) { return (sv->flags >> 4) & 0x03; }

const char* GetLabel4GnssId(uint32_t id) { return id <= 6 ? kGnssLabels[id] : "(unknown)"; }

uint32_t GoodSatCount(const gps_sat_data_t* sats) {
    // The count is capped at 32, the most entries the sv array is read for here.
    const uint32_t n = sats->num_svs < 32 ? sats->num_svs : 32;
    uint32_t used = 0;
    for (uint32_t i = 0; i < n; ++i) used += svinfo_svUsed(&sats->sv[i]);
    return used;
}

const char* svinfo_ToString(const gps_sv_info_t* sv) {
    text_builder t(sv_buf, sizeof sv_buf);
    t.add("{");
    t.add("%s.%d", GetLabel4GnssId(sv->gnss_id), static_cast<int>(sv->sv_id));
    t.add(", cno=%d", static_cast<int>(sv->cno));
    t.add(", elev=%d", static_cast<int>(sv->elev));
    t.add(", azim=%d", static_cast<int>(sv->azim));
    t.add(", q=%d", static_cast<int>(svinfo_qualityInd(sv)));
    t.add(", svUsed=%d", static_cast<int>(svinfo_svUsed(sv)));
    t.add(", health=%d", static_cast<int>(svinfo_health(sv)));
    t.add("}");
    return t.text();
}

// Starts with itow in hex and "used/listed", then one entry per line; a long list is cut at 4096
// bytes.
const char* gps_navsat_to_string(const gps_sat_data_t* sats) {
    text_builder t(sat_list_buf, sizeof sat_list_buf);
    const uint32_t n = sats->num_svs < 32 ? sats->num_svs : 32;
    t.add("0x%02x", sats->itow);
    t.add(", %d/%d", static_cast<int>(GoodSatCount(sats)), static_cast<int>(n));
    t.add(":[");
    for (uint32_t i = 0; i < n; ++i) {
        if (i > 0) t.add(",");
        t.add("\r\n    %s", svinfo_ToString(&sats->sv[i]));
    }
    t.add("\r\n]");
    return t.text();
}

const char* gps_navsat_struct_ToString() {
    gps_sat_data_t s = gps_get_sat_data();
    return gps_navsat_to_string(&s);
}

const char* get_gps_status_string() {
    snprintf(status_buf, sizeof status_buf, " sim:%d  init:%d  flags:0x%x", gps_get_simulate_mode(),
             get_current_gps_data().receiver_ready, get_current_gps_data().pvt_flags);
    return status_buf;
}

const char* get_gps_dttm_string() {
    gps_data_t d = get_current_gps_data();
    snprintf(dttm_buf, sizeof dttm_buf, " %04d-%02d-%02d %02d:%02d:%02d.%d (+%d)", d.utc_year, d.utc_month,
             d.utc_day, d.utc_hour, d.utc_minute, d.utc_second, d.utc_nanoseconds, d.tz_offset_h);
    return dttm_buf;
}

const char* get_gps_nav_string() {
    gps_data_t d = get_current_gps_data();
    const bool english = english_units();
    snprintf(nav_buf, sizeof nav_buf, " fix:%d  sat:%d  (%.6fN  %.6fE  %.1f%s  +-%.2fm)", static_cast<int>(d.pvt_fix),
             static_cast<int>(d.satellites_used), static_cast<double>(gps_degrees_from_e7(d.latitude_e7)),
             static_cast<double>(gps_degrees_from_e7(d.longitude_e7)), altitude_user(d.height_msl_mm, english),
             english ? "ft" : "m", static_cast<double>(d.h_acc_mm) * 0.001);
    return nav_buf;
}

const char* get_gps_odo_string() {
    gps_data_t d = get_current_gps_data();
    snprintf(odo_buf, sizeof odo_buf, " %fm/s -> %.0f%s  ublox:%f +-%f m", static_cast<double>(d.ground_speed),
             static_cast<double>(convert_speed_meters_per_sec_to_user(d.ground_speed)), gps_user_speed_units(),
             static_cast<double>(d.odo_distance_m), static_cast<double>(d.odo_distance_std_m));
    return odo_buf;
}

const char* gps_data_get_info() {
    gps_msg_counters_t c = gps_get_msg_counters();
    snprintf(info_buf, sizeof info_buf, "loop:%d, navpvt:%d, hnrpvt:%d fix:%d, odo:%d, esf:%d, sat:%d",
             static_cast<int>(c.loop), static_cast<int>(c.navpvt), static_cast<int>(c.hnrpvt),
             static_cast<int>(c.fix), static_cast<int>(c.odo), static_cast<int>(c.esf), static_cast<int>(c.sat));
    return info_buf;
}

const char* get_gps_freq_status_string() {
    snprintf(freq_buf, sizeof freq_buf, "NavPVT Freq=%.1fHz, HnrPVT Freq=%.1fHz, NavODO Freq=%.1fHz",
             static_cast<double>(gps_get_navpvt_freq()), static_cast<double>(gps_get_hnrpvt_freq()),
             static_cast<double>(gps_get_navodo_freq()));
    return freq_buf;
}

const char* get_gps_est_string() {
    // The estimate is 0 when the odometer estimate is disabled, and the speed and elapsed time are
    // printed anyway.
    const float est = gps_get_enable_odo_est() ? gps_get_est_meters_since_ublox(1) : 0.0f;
    snprintf(esf_buf, sizeof esf_buf, " est meters = %fm/s * %ldms => %f m.",
             static_cast<double>(gps_get_currentspeed_m_per_s()), static_cast<long>(gps_get_ms_since_navodo()),
             static_cast<double>(est));
    return esf_buf;
}

const char* gps_esf_to_string(int enabled, const gps_data_t& d, const ubx_message_t* esf) {
    text_builder t(esf_buf, sizeof esf_buf);
    t.add("Enabled=%d, Version=%d, ", enabled, static_cast<int>(d.esf_version));
    static const char* const modes[] = {"Mode=Initializing, ", "Mode=Fusion, ", "Mode=Suspended, ",
                                        "Mode=Disabled, "};
    // A fusion mode above 3 prints no mode.
    if (d.esf_fusion_mode <= 3) t.add("%s", modes[d.esf_fusion_mode]);
    t.add("NumSensors=%d, [", static_cast<int>(d.esf_num_sensors));
    int blocks = 0;
    // Sensor blocks start at payload byte 16 and take 4 bytes each. The count is the smaller of
    // the reported sensor number and the blocks that fit in the payload; for example, length 28
    // fits 3. A null or shorter message lists none.
    if (esf != nullptr && esf->length >= 16) {
        const int room = (esf->length - 16) / 4;
        blocks = static_cast<int>(d.esf_num_sensors) < room ? static_cast<int>(d.esf_num_sensors) : room;
    }
    for (int i = 0; i < blocks; ++i) {
        const uint8_t* b = esf->payload + 16 + 4 * i;
        const uint8_t s1 = b[0];
        const uint8_t s2 = b[1];
        // Byte 0 holds ready in bit 7, used in bit 6 and the type in its low 5 bits. Byte 1 holds
        // calibration in its low 2 bits, where 3 is also shown as calibrated. Byte 2 is the
        // frequency and byte 3 holds the fault bits.
        t.add("%s", (s1 & 0x80) ? "\r\n    {Sensor Status=Ready,     " : "\r\n    {Sensor Status=Not Ready, ");
        t.add("%s", (s1 & 0x40) ? "Sensor Status=Used,     " : "Sensor Status=Not Used, ");
        const char* type = "Type=Other,           ";
        switch (s1 & 0x1F) {
        case 5: type = "Type=Gyroscope Z,     "; break;
        case 12: type = "Type=Gyroscope Temp,  "; break;
        case 13: type = "Type=Gyroscope Y,     "; break;
        case 14: type = "Type=Gyroscope X,     "; break;
        case 16: type = "Type=Accelerometer X, "; break;
        case 17: type = "Type=Accelerometer Y, "; break;
        case 18: type = "Type=Accelerometer Z, "; break;
        default: break;
        }
        t.add("%s", type);
        static const char* const calib[] = {"Status=Not Calibrated, ", "Status=Calibrating,    ",
                                            "Status=Calibrated,     ", "Status=Calibrated,     "};
        t.add("%s", calib[s2 & 0x03]);
        t.add("Freq=%02d, ", static_cast<int>(b[2]));
        t.add("Faults=");
        const uint8_t faults = b[3];
        if (faults == 0) t.add("None");
        if (faults & 0x01) t.add("Bad Measurements, ");
        if (faults & 0x02) t.add("Bad Timetags, ");
        if (faults & 0x04) t.add("Missing Measurements, ");
        if (faults & 0x08) t.add("Noisy Measurements, ");
        t.add("}");
    }
    t.add("\r\n]");
    return t.text();
}

const char* get_gps_esf_string() {
    // The message lives in thread_local storage that gps_get_esf_status fills. When it reports
    // none, null is passed and no sensors are listed.
    static thread_local ubx_message_t esf;
    const bool have = gps_get_esf_status(&esf) != 0;
    return gps_esf_to_string(gps_get_deadreckoning(), get_current_gps_data(), have ? &esf : nullptr);
}

const char* gps_get_string() {
    // Each part is formatted into its own buffer first and then appended here, with the whole text
    // cut at 1024 bytes.
    text_builder t(all_buf, sizeof all_buf);
    t.add("%s", get_gps_status_string());
    t.add("%s", get_gps_dttm_string());
    t.add("%s", get_gps_nav_string());
    t.add("%s", get_gps_odo_string());
    return t.text();
}
