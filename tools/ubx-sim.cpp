// A simulated u-blox receiver on a pseudo-terminal, linked at
// <root>/dev/ttyO5 where the daemon opens its GPS port.
//
// It keeps a line speed of its own (9600 baud after a factory reset, or the
// one given) and understands the daemon, and is understood, only while the
// port's speed matches it; otherwise its output arrives as garbage. A CFG-PRT
// moves it to the requested speed after its acknowledgement. Every CFG
// message is acknowledged (or refused, or left unanswered, on request), and
// CFG-MSG, CFG-RATE and CFG-HNR change what it streams: a vehicle driving
// east at a set speed with NAV-PVT, NAV-ODO and NAV-SAT at the navigation
// rate (5 Hz after the daemon's set-up), HNR-PVT at the high navigation rate
// (20 Hz), ESF-STATUS at 1 Hz and NMEA text while it is enabled. Or it plays
// the bytes of a capture file. Output is paced at the line speed.
//
// Usage: ubx-sim [options]
//   --root DIR            sandbox (default $VANTOREL_ROOT)
//   --baud N              the receiver's line speed at start (9600)
//   --configured          start as if a set-up had been saved (UBX at 5/20 Hz)
//   --speed M_PER_S       vehicle speed (20)
//   --start 'Y-M-D H:M:S' GPS time at start (default the machine's UTC time)
//   --lat DEG --lon DEG   start position (45.5, -122.6)
//   --fix-after S         no fix before S seconds (0)
//   --move-after S        the vehicle stands until S seconds (0)
//   --stop-after S        the vehicle stops for good at S seconds (never)
//   --replay FILE         play the bytes of FILE instead of the vehicle
//   --loop                play FILE again at its end
//   --ack MODE            answer to CFG messages: ack | nak | none | other
//   --ack-delay MS        delay of the answers (0)
//   --silent              send nothing at all, ever
//   --silence-after S     stop sending after S seconds
//   --drop P              lose each output byte with probability P
//   --bad-checksum P      spoil the checksum of each message with probability P
//   --log FILE            every frame received, in hex, one line each
//   --state FILE          the vehicle's distance and fix, rewritten every 100 ms
//   --sent FILE           each position fix and NAV-ODO queued for sending, one
//                         line each: seconds, message name, longitude in 1e-7
//                         degree (a fix) or distance in m (NAV-ODO)
//   --odo-jump M          the odometer (NAV-ODO distance) reads M m more,
//                         modulo 2^32, from --odo-jump-after S (0) until
//                         --odo-jump-until S (never)
//   --duration S          end after S seconds
// While the sandbox's scene (sim/scene.txt) holds `receiver_silent 1` it
// sends nothing, as with --silent; the vehicle drives on meanwhile.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <map>
#include <random>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "core/common.h"
#include "positioning/ubx.h"
#include "sim/scene.h"

namespace {

volatile sig_atomic_t stop_flag = 0;
void on_signal(int) { stop_flag = 1; }

struct options {
    std::string root;
    int baud = 9600;
    bool configured = false;
    double speed = 20.0;
    std::string start;
    double lat = 45.5;
    double lon = -122.6;
    double fix_after = 0.0;
    double move_after = 0.0;
    double stop_after = -1.0;
    std::string replay;
    bool loop = false;
    std::string ack = "ack";
    int ack_delay_ms = 0;
    bool silent = false;
    double silence_after = -1.0;
    double drop = 0.0;
    double bad_checksum = 0.0;
    std::string log;
    std::string state;
    std::string sent;
    double odo_jump = 0.0;
    double odo_jump_after = 0.0;
    double odo_jump_until = -1.0;
    double duration = -1.0;
};

double mono() { return timespec_to_double(monotonic_now()); }

int speed_of(speed_t s) {
    switch (s) {
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    default: return 0;
    }
}

void put_u2(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put_u4(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

class receiver {
public:
    explicit receiver(const options& o) : opt_(o), rng_(12345) {
        baud_ = o.baud;
        if (o.configured) {
            for (auto key : {0x0107, 0x0109, 0x2800, 0x0135}) rates_[key] = 1;
            meas_rate_ms_ = 200;
            hnr_hz_ = 20;
        } else {
            rates_[0xF000] = 1;  // NMEA GGA and RMC, as after a factory reset
            rates_[0xF004] = 1;
        }
        if (!o.start.empty()) {
            struct tm t{};
            if (sscanf(o.start.c_str(), "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                       &t.tm_min, &t.tm_sec) == 6) {
                t.tm_year -= 1900;
                t.tm_mon -= 1;
                utc0_ = static_cast<double>(timegm(&t));
            }
        }
        if (utc0_ == 0.0) utc0_ = static_cast<double>(time(nullptr));
        if (!o.replay.empty()) {
            FILE* f = fopen(o.replay.c_str(), "rb");
            if (f) {
                uint8_t buf[65536];
                size_t n;
                while ((n = fread(buf, 1, sizeof buf, f)) > 0) replay_.insert(replay_.end(), buf, buf + n);
                fclose(f);
            }
        }
        if (!o.log.empty()) log_ = fopen(o.log.c_str(), "w");
        if (!o.sent.empty()) sent_ = fopen(o.sent.c_str(), "w");
        ubx_framer_reset(&framer_);
    }
    ~receiver() {
        if (log_) fclose(log_);
        if (sent_) fclose(sent_);
    }
    bool replay_ok() const { return opt_.replay.empty() || !replay_.empty(); }

    // One step: take input, make the messages that are due, send what the
    // line speed allows in the time since the last step.
    void step(int master, double t) {
        const int line = line_speed(master);
        const bool match = line == baud_;
        uint8_t in[4096];
        for (;;) {
            ssize_t n = read(master, in, sizeof in);
            if (n <= 0) break;
            if (!match) continue;  // framing errors on the receiver's side
            for (ssize_t i = 0; i < n; ++i)
                if (ubx_framer_push(&framer_, in[i])) received(framer_.msg, t);
        }
        if (!opt_.replay.empty()) produce_replay(t);
        else produce_vehicle(t);
        send(master, t, match);
        if (!opt_.state.empty() && t >= next_state_) {
            next_state_ = t + 0.1;
            write_state(t);
        }
    }

private:
    int line_speed(int master) {
        struct termios tio;
        if (tcgetattr(master, &tio) != 0) return 0;
        return speed_of(cfgetospeed(&tio));
    }

public:
    void set_scene_silent(bool on) { scene_silent_ = on; }

private:
    bool sending(double t) const {
        if (opt_.silent || scene_silent_) return false;
        return !(opt_.silence_after >= 0.0 && t >= opt_.silence_after);
    }

    void received(const ubx_message_t& m, double t) {
        if (log_) {
            fprintf(log_, "B5 62 %02X %02X %02X %02X", m.msg_class, m.msg_id, m.length & 0xFF, (m.length >> 8) & 0xFF);
            for (int i = 0; i < m.length; ++i) fprintf(log_, " %02X", m.payload[i]);
            fprintf(log_, " %02X %02X\n", m.ck_a, m.ck_b);
            fflush(log_);
        }
        if (m.msg_class != 0x06) return;
        uint8_t ack_id = 0x01;
        uint8_t body[2] = {m.msg_class, m.msg_id};
        if (opt_.ack == "none") return;
        if (opt_.ack == "nak") ack_id = 0x00;
        if (opt_.ack == "other") body[1] = static_cast<uint8_t>(m.msg_id + 1);
        pending_acks_.push_back({t + opt_.ack_delay_ms * 0.001, frame(0x05, ack_id, body, 2)});
        apply_config(m);
    }

    void apply_config(const ubx_message_t& m) {
        const uint8_t* p = m.payload;
        if (m.msg_id == 0x00 && m.length >= 20 && p[0] == 1) {
            new_baud_ = static_cast<int>(p[8] | (p[9] << 8) | (p[10] << 16) | (static_cast<uint32_t>(p[11]) << 24));
        } else if (m.msg_id == 0x01 && m.length >= 8) {
            rates_[(p[0] << 8) | p[1]] = p[3];
        } else if (m.msg_id == 0x01 && m.length == 3) {
            rates_[(p[0] << 8) | p[1]] = p[2];
        } else if (m.msg_id == 0x08 && m.length >= 6) {
            int r = p[0] | (p[1] << 8);
            if (r >= 25) meas_rate_ms_ = r;
        } else if (m.msg_id == 0x5C && m.length >= 4) {
            hnr_hz_ = p[0];
        }
    }

    std::string frame(uint8_t cls, uint8_t id, const uint8_t* payload, uint16_t len) {
        std::string out(len + 8u, '\0');
        ubx_encode(cls, id, payload, len, reinterpret_cast<uint8_t*>(out.data()), out.size());
        return out;
    }

    void queue(uint8_t cls, uint8_t id, const uint8_t* payload, uint16_t len) {
        std::string f = frame(cls, id, payload, len);
        if (opt_.bad_checksum > 0.0 && uniform_(rng_) < opt_.bad_checksum) f.back() = static_cast<char>(f.back() ^ 0x55);
        out_ += f;
    }

    bool enabled(int key) const {
        auto it = rates_.find(key);
        return it != rates_.end() && it->second > 0;
    }

    // The vehicle's state at time t (seconds since start).
    double moving_time(double t) const {
        const double start = std::max(opt_.fix_after, opt_.move_after);
        if (opt_.stop_after >= 0.0 && t > opt_.stop_after) t = opt_.stop_after;
        return t > start ? t - start : 0.0;
    }
    double current_speed(double t) const {
        const bool moving = t > std::max(opt_.fix_after, opt_.move_after) &&
                            !(opt_.stop_after >= 0.0 && t > opt_.stop_after);
        return moving ? opt_.speed : 0.0;
    }
    double distance(double t) const { return opt_.speed * moving_time(t); }
    bool has_fix(double t) const { return t >= opt_.fix_after; }

    // GPS time of week in ms at time t.
    uint32_t itow_ms(double t) const {
        const double gps = utc0_ + t - 315964800.0 + 18.0;
        return static_cast<uint32_t>(std::fmod(gps, 604800.0) * 1000.0);
    }

    // The receiver's odometer at time t: the distance driven in whole metres,
    // with the jump asked for.
    uint32_t odometer_m(double t) const {
        uint32_t d = static_cast<uint32_t>(distance(t));
        const bool jumped = t >= opt_.odo_jump_after && !(opt_.odo_jump_until >= 0.0 && t >= opt_.odo_jump_until);
        if (jumped) d += static_cast<uint32_t>(static_cast<int64_t>(opt_.odo_jump));
        return d;
    }

    void note_sent(double t, const char* name, long long value) {
        if (!sent_) return;
        fprintf(sent_, "%.3f %s %lld\n", t, name, value);
        fflush(sent_);
    }

    void fill_time(uint8_t* p, double t, int nano_at) {
        const double utc = utc0_ + t;
        const time_t s = static_cast<time_t>(std::floor(utc));
        struct tm tm;
        gmtime_r(&s, &tm);
        put_u2(p + 4, static_cast<uint32_t>(tm.tm_year + 1900));
        p[6] = static_cast<uint8_t>(tm.tm_mon + 1);
        p[7] = static_cast<uint8_t>(tm.tm_mday);
        p[8] = static_cast<uint8_t>(tm.tm_hour);
        p[9] = static_cast<uint8_t>(tm.tm_min);
        p[10] = static_cast<uint8_t>(tm.tm_sec);
        p[11] = 0x37;  // valid date, time, fully resolved
        put_u4(p + nano_at, static_cast<uint32_t>(static_cast<int32_t>((utc - std::floor(utc)) * 1e9)));
        put_u4(p, itow_ms(t));
    }

    void position(double t, int32_t* lat_e7, int32_t* lon_e7) const {
        const double lat = opt_.lat;
        const double lon = opt_.lon + distance(t) / (111320.0 * std::cos(lat * M_PI / 180.0));
        *lat_e7 = static_cast<int32_t>(std::lround(lat * 1e7));
        *lon_e7 = static_cast<int32_t>(std::lround(lon * 1e7));
    }

    void nav_epoch(double t) {
        const bool fix = has_fix(t);
        int32_t lat, lon;
        position(t, &lat, &lon);
        const uint32_t gspeed = static_cast<uint32_t>(std::lround(current_speed(t) * 1000.0));
        if (enabled(0x0107)) {
            uint8_t p[92] = {};
            fill_time(p, t, 16);
            p[20] = fix ? 3 : 0;
            p[21] = fix ? 0x01 : 0x00;
            p[23] = fix ? 12 : 2;
            put_u4(p + 24, static_cast<uint32_t>(lon));
            put_u4(p + 28, static_cast<uint32_t>(lat));
            put_u4(p + 32, 72000);
            put_u4(p + 36, 45000);
            put_u4(p + 40, 1500);
            put_u4(p + 44, 2500);
            put_u4(p + 52, gspeed);
            put_u4(p + 60, gspeed);
            put_u4(p + 64, 9000000);  // heading east
            queue(0x01, 0x07, p, sizeof p);
            if (fix) note_sent(t, "NAV-PVT", lon);
        }
        if (enabled(0x0109)) {
            uint8_t p[20] = {};
            const double d = distance(t);
            const uint32_t odometer = odometer_m(t);
            put_u4(p + 4, itow_ms(t));
            put_u4(p + 8, odometer);
            put_u4(p + 12, odometer + 100000);
            put_u4(p + 16, static_cast<uint32_t>(d * 0.01));
            queue(0x01, 0x09, p, sizeof p);
            note_sent(t, "NAV-ODO", odometer);
        }
        if (enabled(0x0135)) {
            constexpr int kSats = 12;
            uint8_t p[8 + 12 * kSats] = {};
            fill_time(p, t, 12);  // only iTOW matters here
            memset(p + 4, 0, 4);
            p[4] = 1;
            p[5] = kSats;
            for (int i = 0; i < kSats; ++i) {
                uint8_t* s = p + 8 + 12 * i;
                s[0] = i < 8 ? 0 : 6;
                s[1] = static_cast<uint8_t>(i + 1);
                s[2] = static_cast<uint8_t>(30 + i);
                s[3] = static_cast<uint8_t>(10 + 5 * i);
                put_u2(s + 4, static_cast<uint32_t>(30 * i));
                put_u4(s + 8, (fix && i < 10) ? 0x1F : 0x04);
            }
            queue(0x01, 0x35, p, sizeof p);
        }
    }

    void hnr_epoch(double t) {
        if (!enabled(0x2800)) return;
        const bool fix = has_fix(t);
        int32_t lat, lon;
        position(t, &lat, &lon);
        uint8_t p[72] = {};
        fill_time(p, t, 12);
        p[16] = fix ? 3 : 0;
        p[17] = fix ? 0x01 : 0x00;
        put_u4(p + 20, static_cast<uint32_t>(lon));
        put_u4(p + 24, static_cast<uint32_t>(lat));
        put_u4(p + 28, 72000);
        put_u4(p + 32, 45000);
        const uint32_t gspeed = static_cast<uint32_t>(std::lround(current_speed(t) * 1000.0));
        put_u4(p + 36, gspeed);
        put_u4(p + 40, gspeed);
        put_u4(p + 52, 1500);
        queue(0x28, 0x00, p, sizeof p);
        if (fix) note_sent(t, "HNR-PVT", lon);
    }

    void esf_epoch(double t) {
        if (!enabled(0x1010)) return;
        uint8_t p[16 + 4 * 3] = {};
        fill_time(p, t, 8);
        memset(p + 4, 0, 8);
        p[4] = 2;
        p[12] = 1;  // fusion
        p[15] = 3;
        const uint8_t sensors[3][4] = {{0xC5, 0x02, 10, 0}, {0xD0, 0x02, 10, 0}, {0x8B, 0x00, 1, 0x04}};
        memcpy(p + 16, sensors, sizeof sensors);
        queue(0x10, 0x10, p, sizeof p);
    }

    void nmea_epoch(double t) {
        if (!enabled(0xF000) && !enabled(0xF004)) return;
        const double utc = utc0_ + t;
        const time_t s = static_cast<time_t>(utc);
        struct tm tm;
        gmtime_r(&s, &tm);
        char body[128];
        snprintf(body, sizeof body, "GPGGA,%02d%02d%02d.00,4530.000,N,12236.000,W,1,08,1.0,45.0,M,,M,,", tm.tm_hour,
                 tm.tm_min, tm.tm_sec);
        unsigned cs = 0;
        for (const char* c = body; *c; ++c) cs ^= static_cast<unsigned char>(*c);
        char line[160];
        snprintf(line, sizeof line, "$%s*%02X\r\n", body, cs);
        out_ += line;
    }

    void produce_vehicle(double t) {
        if (t >= next_nav_) {
            nav_epoch(t);
            next_nav_ += meas_rate_ms_ * 0.001;
            if (next_nav_ < t) next_nav_ = t + meas_rate_ms_ * 0.001;
        }
        if (hnr_hz_ > 0 && t >= next_hnr_) {
            hnr_epoch(t);
            next_hnr_ += 1.0 / hnr_hz_;
            if (next_hnr_ < t) next_hnr_ = t + 1.0 / hnr_hz_;
        }
        if (t >= next_slow_) {
            esf_epoch(t);
            nmea_epoch(t);
            next_slow_ = t + 1.0;
        }
        if (out_.size() > 65536) out_.erase(0, out_.size() - 65536);  // a receiver drops what it cannot send
    }

    void produce_replay(double) {
        if (out_.size() >= 4096) return;
        if (replay_pos_ >= replay_.size()) {
            if (!opt_.loop) return;
            replay_pos_ = 0;
        }
        const size_t n = std::min<size_t>(4096, replay_.size() - replay_pos_);
        out_.append(reinterpret_cast<const char*>(replay_.data() + replay_pos_), n);
        replay_pos_ += n;
    }

    void send(int master, double t, bool match) {
        const double bytes_per_s = baud_ / 10.0;
        budget_ += (t - last_send_) * bytes_per_s;
        last_send_ = t;
        if (budget_ > bytes_per_s * 0.05) budget_ = bytes_per_s * 0.05;
        if (!sending(t)) {
            out_.clear();
            pending_acks_.clear();
            return;
        }
        // Answers go out before the stream, as soon as they are due.
        while (!pending_acks_.empty() && pending_acks_.front().first <= t) {
            ack_out_ += pending_acks_.front().second;
            pending_acks_.pop_front();
        }
        std::string chunk;
        while (budget_ >= 1.0 && (!ack_out_.empty() || !out_.empty())) {
            std::string& src = !ack_out_.empty() ? ack_out_ : out_;
            size_t n = std::min<size_t>(static_cast<size_t>(budget_), src.size());
            chunk.append(src, 0, n);
            src.erase(0, n);
            budget_ -= static_cast<double>(n);
        }
        if (ack_out_.empty() && pending_acks_.empty() && new_baud_ > 0) {
            // The answer to CFG-PRT left at the old speed; now the new one.
            baud_ = new_baud_;
            new_baud_ = 0;
        }
        if (chunk.empty()) return;
        std::string wire;
        wire.reserve(chunk.size());
        for (char c : chunk) {
            if (opt_.drop > 0.0 && uniform_(rng_) < opt_.drop) continue;
            wire.push_back(match ? c : static_cast<char>(c ^ 0xA5));
        }
        if (!wire.empty()) {
            ssize_t w = write(master, wire.data(), wire.size());
            (void)w;  // a full queue on the daemon's side loses bytes, as a line would
        }
    }

    void write_state(double t) {
        std::string tmp = opt_.state + ".tmp";
        FILE* f = fopen(tmp.c_str(), "w");
        if (!f) return;
        fprintf(f, "time %.3f\ndistance_m %.3f\nfix %d\nbaud %d\n", t, distance(t), has_fix(t) ? 3 : 0, baud_);
        fclose(f);
        rename(tmp.c_str(), opt_.state.c_str());
    }

    const options& opt_;
    bool scene_silent_ = false;
    std::mt19937 rng_;
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
    ubx_framer_t framer_;
    int baud_ = 9600;
    int new_baud_ = 0;
    std::map<int, int> rates_;
    int meas_rate_ms_ = 1000;
    int hnr_hz_ = 0;
    double utc0_ = 0.0;
    double next_nav_ = 0.0, next_hnr_ = 0.0, next_slow_ = 0.0, next_state_ = 0.0;
    double last_send_ = 0.0;
    double budget_ = 0.0;
    std::string out_;
    std::string ack_out_;
    std::deque<std::pair<double, std::string>> pending_acks_;
    std::vector<uint8_t> replay_;
    size_t replay_pos_ = 0;
    FILE* log_ = nullptr;
    FILE* sent_ = nullptr;
};

bool parse(int argc, char** argv, options* o) {
    const char* env = getenv("VANTOREL_ROOT");
    if (env) o->root = env;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--configured") o->configured = true;
        else if (a == "--loop") o->loop = true;
        else if (a == "--silent") o->silent = true;
        else if ((v = next()) == nullptr) return false;
        else if (a == "--root") o->root = v;
        else if (a == "--baud") o->baud = atoi(v);
        else if (a == "--speed") o->speed = atof(v);
        else if (a == "--start") o->start = v;
        else if (a == "--lat") o->lat = atof(v);
        else if (a == "--lon") o->lon = atof(v);
        else if (a == "--fix-after") o->fix_after = atof(v);
        else if (a == "--move-after") o->move_after = atof(v);
        else if (a == "--stop-after") o->stop_after = atof(v);
        else if (a == "--replay") o->replay = v;
        else if (a == "--ack") o->ack = v;
        else if (a == "--ack-delay") o->ack_delay_ms = atoi(v);
        else if (a == "--silence-after") o->silence_after = atof(v);
        else if (a == "--drop") o->drop = atof(v);
        else if (a == "--bad-checksum") o->bad_checksum = atof(v);
        else if (a == "--log") o->log = v;
        else if (a == "--state") o->state = v;
        else if (a == "--sent") o->sent = v;
        else if (a == "--odo-jump") o->odo_jump = atof(v);
        else if (a == "--odo-jump-after") o->odo_jump_after = atof(v);
        else if (a == "--odo-jump-until") o->odo_jump_until = atof(v);
        else if (a == "--duration") o->duration = atof(v);
        else return false;
    }
    return !o->root.empty() && o->root != "/" && o->baud > 0;
}

}  // namespace

int main(int argc, char** argv) {
    options opt;
    if (!parse(argc, argv, &opt)) {
        fprintf(stderr, "usage: %s [--root DIR] [--baud N] [--configured] [--speed M_PER_S] [--start 'Y-M-D H:M:S'] "
                        "[--lat DEG] [--lon DEG] [--fix-after S] [--move-after S] [--stop-after S] [--replay FILE [--loop]] [--ack ack|nak|none|other] "
                        "[--ack-delay MS] [--silent] [--silence-after S] [--drop P] [--bad-checksum P] [--log FILE] "
                        "[--state FILE] [--sent FILE] [--odo-jump M [--odo-jump-after S] [--odo-jump-until S]] [--duration S]\n(the sandbox comes from --root or VANTOREL_ROOT)\n",
                argv[0]);
        return 2;
    }
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("ubx-sim: pseudo-terminal");
        return 1;
    }
    const char* slave_name = ptsname(master);
    // Holding the other side open keeps the pseudo-terminal alive while the
    // daemon opens and closes its port.
    int slave = open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        perror("ubx-sim: open pseudo-terminal");
        return 1;
    }
    struct termios tio;
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tcsetattr(slave, TCSANOW, &tio);

    std::string link = opt.root + "/dev/ttyO5";
    unlink(link.c_str());
    if (symlink(slave_name, link.c_str()) != 0) {
        fprintf(stderr, "ubx-sim: cannot link %s: %s\n", link.c_str(), strerror(errno));
        return 1;
    }
    receiver rx(opt);
    if (!rx.replay_ok()) {
        fprintf(stderr, "ubx-sim: cannot read %s\n", opt.replay.c_str());
        unlink(link.c_str());
        return 1;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);
    printf("ubx-sim ready on %s -> %s\n", link.c_str(), slave_name);
    fflush(stdout);

    const double t0 = mono();
    struct timespec next = monotonic_now();
    sim_scene_follower scene_file(opt.root);
    while (!stop_flag) {
        const double t = mono() - t0;
        if (opt.duration >= 0.0 && t >= opt.duration) break;
        sim_scene_t scene;
        if (scene_file.poll(&scene)) rx.set_scene_silent(scene.receiver_silent);
        rx.step(master, t);
        wait_period(&next, 2000);
    }
    char target[256];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) {
        target[n] = '\0';
        if (strcmp(target, slave_name) == 0) unlink(link.c_str());
    }
    close(slave);
    close(master);
    return 0;
}
