#include "sim/scene.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/host.h"

namespace {

bool read_floats(std::istringstream& in, float* out, int n) {
    for (int i = 0; i < n; ++i)
        if (!(in >> out[i])) return false;
    return true;
}

}  // namespace

sim_scene_t sim_scene_parse(const std::string& text, std::string* errors) {
    sim_scene_t s;
    bool stripes_given = false;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream in(line);
        std::string key;
        if (!(in >> key)) continue;
        bool ok = true;
        if (key == "mode") {
            std::string m;
            ok = static_cast<bool>(in >> m) && (m == "run" || m == "step");
            if (ok) s.step_mode = m == "step";
        } else if (key == "dark") {
            ok = static_cast<bool>(in >> s.dark);
        } else if (key == "road") {
            ok = read_floats(in, s.road, 3);
        } else if (key == "noise") {
            ok = static_cast<bool>(in >> s.noise) && s.noise >= 0;
        } else if (key == "seed") {
            ok = static_cast<bool>(in >> s.seed);
        } else if (key == "scan_width") {
            ok = static_cast<bool>(in >> s.scan_width_m) && s.scan_width_m > 0;
        } else if (key == "resonance") {
            ok = read_floats(in, s.resonance_hz, 3);
        } else if (key == "lasers_off_signal") {
            ok = static_cast<bool>(in >> s.lasers_off_signal);
        } else if (key == "stripe") {
            sim_stripe_t st{};
            ok = static_cast<bool>(in >> st.centre_m >> st.width_m) && read_floats(in, st.brightness, 3) && st.width_m >= 0;
            if (ok) {
                if (!stripes_given) s.stripe_count = 0;
                stripes_given = true;
                if (s.stripe_count < 4) s.stripes[s.stripe_count++] = st;
                else ok = false;
            }
        } else if (key == "head_home_mm" || key == "travel_mm" || key == "head_start_mm") {
            float mm = 0;
            ok = static_cast<bool>(in >> mm) && (key == "head_start_mm" ? mm >= 0 : mm > 0);
            if (ok) (key == "head_home_mm" ? s.head_home_mm : key == "travel_mm" ? s.travel_mm : s.head_start_mm) = mm;
        } else if (key == "stuck_switch") {
            std::string w;
            ok = static_cast<bool>(in >> w) && (w == "none" || w == "upper" || w == "lower");
            if (ok) s.stuck_switch = w == "upper" ? 1 : (w == "lower" ? 2 : 0);
        } else if (key == "sensor_raw") {
            int side = -1;
            int32_t raw = 0;
            ok = static_cast<bool>(in >> side >> raw) && side >= 0 && side <= 1 && raw >= -1 && raw <= 65535;
            if (ok) s.sensor_raw[side] = raw;
        } else if (key == "road_bumps") {
            float mm = 0, period = 0;
            ok = static_cast<bool>(in >> mm >> period) && mm >= 0 && period > 0;
            if (ok) {
                s.road_bumps_mm = mm;
                s.road_bumps_period_s = period;
            }
        } else if (key == "no_stripes") {
            stripes_given = true;
            s.stripe_count = 0;
        } else {
            ok = false;
        }
        if (!ok && errors) *errors += "scene line " + std::to_string(number) + " ignored: " + line + "\n";
    }
    return s;
}

bool sim_scene_load(sim_scene_t* scene) {
    std::ifstream f(host_root() + "/sim/scene.txt");
    if (!f) return false;
    std::stringstream text;
    text << f.rdbuf();
    std::string errors;
    *scene = sim_scene_parse(text.str(), &errors);
    if (!errors.empty()) fputs(errors.c_str(), stderr);
    return true;
}
