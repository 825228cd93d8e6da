// The camera thread "vrel_video": overlay text, camera clock, RTS/CTS setting
// and connection watch over HTTP, the video settings file and the camera
// settings file. The recorder side is in video_recorder.cpp; both share the
// module state of video_state.h.
#include "video/video.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/common.h"
#include "core/debug.h"
#include "core/general_things.h"
#include "core/stick_files.h"
#include "core/sys_message.h"
#include "measurement/retro_settings.h"
#include "measurement/retro_statistics.h"
#include "platform/host.h"
#include "positioning/gps.h"
#include "positioning/gps_sim.h"
#include "positioning/gps_values.h"
#include "recording/data_recording.h"
#include "recording/recording_settings.h"
#include "recording/road_status.h"
#include "video/video_state.h"

namespace video_state {
// 1 after a pass whose overlay request succeeded, 0 after one that failed. The connection messages
// are raised only when this value changes.
std::atomic<int> camera_connected{0};
std::atomic<int> record_flag{0};
std::atomic<int> recording_on{0};
std::atomic<uint32_t> recording_start_time{0};
// Starts at 1 so that the first connected pass sets the camera's clock. A successful clock request
// clears it; a lost connection or update_camera_clock sets it again.
std::atomic<int> set_camera_clock{1};
std::atomic<int> shutitdown{0};
std::atomic<int> resume_after_reconnect{0};
// Guards video_params and the two admin strings. Each accessor takes the lock and reads or copies
// while holding it.
std::mutex params_mutex;
video_params_t video_params{};
std::string camera_admin_account = "root";
std::string camera_admin_password;
}  // namespace video_state

using namespace video_state;

namespace {

// The settings file holds four keys: VIDP (resolution text), VIDL (record length, seconds,
// 5..60000), VIDG (RTS on/off, 0..1) and VIDH (keep camera replies and verbose transfer output,
// 0..1).
constexpr const char* kSettingsFile = "video_settings";
constexpr const char* kCurlErrorsPath = "/home/debian/CurlErrors.txt";
constexpr const char* kReplyPath = "/home/debian/USB_Storage/Vantorel_Videos/setheader.out";
constexpr size_t kOverlayMax = 80;
// VIDP values are cut to this length so the resolution field always keeps its terminating zero.
constexpr size_t kParamText = sizeof(video_params_t{}.resolution) - 1;   // 39

// A diagnostic file of the camera's transfers, reached on the stick without
// following a link. It is moved aside to "<name>.old" (one generation) when
// it reaches kDiagnosticLimit, so a camera that answers without end fills
// neither the stick nor on-board storage. The stream stays the same object
// when the file is moved aside (the transfer handle holds it).
constexpr off_t kDiagnosticLimit = 1024 * 1024;

class diagnostic_file {
public:
    explicit diagnostic_file(const char* path) : path_(path) {}
    // Opens the file anew, empty. False when it cannot be opened.
    bool open() {
        close();
        const int fd = stick_open(path_, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        f_ = fd < 0 ? nullptr : fdopen(fd, "w");
        if (!f_ && fd >= 0) ::close(fd);
        size_ = 0;
        full_ = false;
        return f_ != nullptr;
    }
    void write(std::string_view data) {
        if (!f_ || full_) return;
        // The size_ > 0 test lets a single write larger than the limit go into an empty file
        // whole, rather than moving aside a file with nothing in it.
        if (size_ > 0 && size_ + static_cast<off_t>(data.size()) > kDiagnosticLimit && !move_aside()) return;
        fwrite(data.data(), 1, data.size(), f_);
        size_ += static_cast<off_t>(data.size());
    }
    void flush() {
        if (f_) fflush(f_);
    }
    void close() {
        if (f_) fclose(f_);
        f_ = nullptr;
    }
    FILE* stream() const { return f_; }

private:
    // The full file becomes "<name>.old" and writing goes on in a new one
    // under the stream's own descriptor. When that fails nothing more is
    // written until the next open (the stream itself stays open).
    bool move_aside() {
        fflush(f_);
        const std::string old = std::string(path_) + ".old";
        const int fd = stick_rename(path_, old) == 0 ? stick_open(path_, O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
        // dup2 puts the new file under the stream's own descriptor number. The FILE* that curl
        // holds as CURLOPT_STDERR keeps working without being told.
        full_ = !(fd >= 0 && dup2(fd, fileno(f_)) >= 0);
        if (fd >= 0) ::close(fd);
        if (!full_) size_ = 0;
        return !full_;
    }
    const char* path_;
    FILE* f_ = nullptr;
    off_t size_ = 0;
    bool full_ = false;
};

CURL* curl = nullptr;
diagnostic_file curl_errors(kCurlErrorsPath);
// The camera's replies while VIDH is on: opened at the first data of a
// transfer, closed when the transfer ends.
diagnostic_file reply_file(kReplyPath);
// Reset before each transfer, so the reply file is opened (emptied) at most once per transfer,
// even if that open fails.
bool reply_tried = false;
char curl_error_text[CURL_ERROR_SIZE];
// 99 is neither 0 nor 1, so the next connected pass always sends the RTS setting.
uint32_t last_congestion_sent = 99;

void copy_field(char (&field)[40], std::string_view v) {
    // The value is cut to 39 characters and always terminated. For example, a 50-character value
    // keeps its first 39 characters.
    size_t n = std::min(v.size(), sizeof field - 1);
    memcpy(field, v.data(), n);
    field[n] = '\0';
}

void set_defaults_locked() {
    video_params_t& p = video_params;
    copy_field(p.resolution, "1280x800");
    p.width = 1280;
    p.height = 800;
    p.video_record_length = 300;
    p.video_congestion_control = 0;
    p.video_command_history = 0;
}

void extract_resolution_locked() {
    const char* x = strchr(video_params.resolution, 'x');
    if (!x) return;
    // "1280x800" gives width 1280 and height 800. A text without 'x' leaves the previous width and
    // height.
    video_params.width = static_cast<uint32_t>(strtoul(video_params.resolution, nullptr, 10));
    video_params.height = static_cast<uint32_t>(strtoul(x + 1, nullptr, 10));
}

std::string settings_text_locked() {
    // Blanks become underscores in both the written text and the stored field, so the value reads
    // back as one word. For example, "1280 x 800" is stored as "1280_x_800".
    std::string res = video_params.resolution;
    for (char& c : res)
        if (c == ' ') c = '_';
    copy_field(video_params.resolution, res);
    char text[200];
    snprintf(text, sizeof text, "%s %s\n%s %u\n%s %u\n%s %u\n", "VIDP", res.c_str(), "VIDL",
             video_params.video_record_length, "VIDG", video_params.video_congestion_control, "VIDH",
             video_params.video_command_history);
    return text;
}

// ---- camera settings -------------------------------------------------------

bool valid_address(std::string_view a) {
    // 39 is the size of the 40-byte address field less its terminator. The allowed characters
    // cover host names, IPv4 addresses, bracketed IPv6 addresses and a :port, and nothing that
    // could end the URL's host part.
    if (a.empty() || a.size() > 39) return false;
    for (unsigned char c : a)
        if (!(isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']')) return false;
    return true;
}

// ---- HTTP --------------------------------------------------------------------

size_t my_curl_write_callback(char* data, size_t size, size_t count, void*) {
    if (get_video_command_history()) {
        if (!reply_tried) reply_file.open();
        reply_tried = true;
        reply_file.write(std::string_view(data, size * count));
    }
    // The full byte count is always returned, so the transfer goes on whether the reply is kept
    // (VIDH on) or dropped.
    return size * count;
}

// The verbose output of the transfers goes to CurlErrors.txt, with the
// credentials' header left out.
int curl_debug(CURL*, curl_infotype type, char* data, size_t size, void*) {
    if (!curl_errors.stream()) return 0;
    if (type == CURLINFO_TEXT || type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT) {
        std::string_view text(data, size);
        const char* prefix = type == CURLINFO_TEXT ? "* " : type == CURLINFO_HEADER_IN ? "< " : "> ";
        size_t start = 0;
        // The data is split at newlines so every line gets the direction prefix. Authorization is
        // matched case-insensitively on the first 14 characters of each line. Data of other info
        // types is ignored.
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(start, end - start);
            if (strncasecmp(std::string(line.substr(0, 14)).c_str(), "authorization:", 14) == 0)
                line = "Authorization: (not shown)";
            curl_errors.write(std::string(prefix).append(line).append("\n"));
            start = end + 1;
        }
        curl_errors.flush();
    }
    return 0;
}

// One request; true only when the transfer worked and the camera answered 2xx.
bool http_request(const std::string& url, const std::string& account, const std::string& password,
                  CURLcode* result) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Verbose output goes through curl_debug, which hides the credentials.
    curl_easy_setopt(curl, CURLOPT_VERBOSE, get_video_command_history() ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, curl_debug);
    // Cleared before each request so that a message from an earlier transfer is not reported for
    // this one.
    curl_error_text[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curl_error_text);
    curl_easy_setopt(curl, CURLOPT_USERNAME, account.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
    if (curl_errors.stream()) curl_easy_setopt(curl, CURLOPT_STDERR, curl_errors.stream());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, my_curl_write_callback);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    reply_tried = false;
    *result = curl_easy_perform(curl);
    // Closing after every transfer means each reply file holds only the last transfer that sent
    // data.
    reply_file.close();
    if (*result != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) return true;
    // With a non-2xx status, *result stays CURLE_OK. result_text then returns this text, for
    // example "HTTP status 401".
    snprintf(curl_error_text, sizeof curl_error_text, "HTTP status %ld", status);
    return false;
}

// The result of a failed request: the transfer's error, or the refusing
// HTTP status that http_request left in the error text.
const char* result_text(CURLcode rc) { return rc == CURLE_OK ? curl_error_text : curl_easy_strerror(rc); }

struct credentials {
    std::string address, account, password, admin_account, admin_password;
};

credentials current_credentials() {
    std::lock_guard<std::mutex> lock(params_mutex);
    return {video_params.camera_address, video_params.camera_account, video_params.camera_password,
            camera_admin_account, camera_admin_password};
}

std::string current_overlay_text() {
    char desc[300];
    get_record_description(desc, sizeof desc);
    char lat[40], lon[40];
    gps_get_formatted_latitude(lat, sizeof lat);
    gps_get_formatted_longitude(lon, sizeof lon);
    // Both means come from get_average_val(0, 0, 1) and get_average_val(0, 1, 1). The odometer is
    // converted to the user's distance units.
    return build_overlay_text(desc, lat, lon, get_stripetype(), get_average_val(0, 0, 1), get_average_val(0, 1, 1),
                              convert_distance_m_to_user(gps_get_odometer_meters()), get_user_distance_units());
}

void send_camera_clock(const credentials& c) {
    struct tm t{};
    host_localtime(host_realtime().tv_sec, &t);
    char url[256];
    // struct tm counts years from 1900 and months from 0, hence the +1900 and +1.
    snprintf(url, sizeof url, "http://%s%s&year=%04d&month=%02d&day=%02d&hour=%02d&minute=%02d&second=%02d",
             c.address.c_str(), "/axis-cgi/date.cgi?action=set", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    CURLcode rc;
    bool ok = http_request(url, c.admin_account, c.admin_password, &rc);
    log_infof("Setting Camera Time with Command: %s, res=%s, %s", url, ok ? curl_easy_strerror(rc) : result_text(rc),
              curl_error_text);
    // The flag is cleared only on success, so a failed clock request is retried on the next
    // connected pass.
    if (ok) set_camera_clock.store(0);
}

}  // namespace

// ---- settings ------------------------------------------------------------------

int read_video_configuration() {
    {
        std::lock_guard<std::mutex> lock(params_mutex);
        set_defaults_locked();
        extract_resolution_locked();
    }
    auto on_line = [](std::string_view key, std::string_view value) {
        std::lock_guard<std::mutex> lock(params_mutex);
        if (config_key_matches(key, "VIDP")) {
            copy_field(video_params.resolution, value.substr(0, kParamText));
            extract_resolution_locked();
        } else if (config_key_matches(key, "VIDL")) {
            video_params.video_record_length = check_range_unsigned_int(config_to_uint(value), 5, 60000);
        } else if (config_key_matches(key, "VIDG")) {
            video_params.video_congestion_control = check_range_unsigned_int(config_to_uint(value), 0, 1);
        } else if (config_key_matches(key, "VIDH")) {
            video_params.video_command_history = check_range_unsigned_int(config_to_uint(value), 0, 1);
        }
    };
    // Defaults are in place before the file is read, so keys missing from it keep them. When
    // read_config_file returns non-zero, the current values are written out.
    if (read_config_file(kSettingsFile, 99, on_line, 99) != 0) store_video_configuration();
    return 0;
}

// A file that cannot be written is skipped (write_config_file logs it).
// The text is built under the file's lock, so the caller must not hold
// params_mutex.
int store_video_configuration() {
    write_config_file(kSettingsFile, [] {
        std::lock_guard<std::mutex> lock(params_mutex);
        return settings_text_locked();
    });
    return 0;
}

int set_default_video_configuration_values() {
    std::lock_guard<std::mutex> lock(params_mutex);
    set_defaults_locked();
    extract_resolution_locked();
    return 0;
}

namespace {

// The numeric settings: each set clamped under the lock, then stored; or read under it.
int set_and_store(uint32_t video_params_t::*field, uint32_t value, uint32_t low, uint32_t high) {
    {
        std::lock_guard<std::mutex> lock(params_mutex);
        // The lock's scope ends before storing, because store_video_configuration takes
        // params_mutex itself.
        video_params.*field = check_range_unsigned_int(value, low, high);
    }
    return store_video_configuration();
}

uint32_t get_locked(uint32_t video_params_t::*field) {
    std::lock_guard<std::mutex> lock(params_mutex);
    return video_params.*field;
}

}  // namespace

int set_video_record_length(uint32_t seconds) {
    return set_and_store(&video_params_t::video_record_length, seconds, 5, 60000);
}
uint32_t get_video_record_length() { return get_locked(&video_params_t::video_record_length); }

int set_video_congestion_control(uint32_t on) {
    return set_and_store(&video_params_t::video_congestion_control, on, 0, 1);
}
uint32_t get_video_congestion_control() { return get_locked(&video_params_t::video_congestion_control); }

int set_video_command_history(uint32_t on) { return set_and_store(&video_params_t::video_command_history, on, 0, 1); }
uint32_t get_video_command_history() { return get_locked(&video_params_t::video_command_history); }

void extractResolution() {
    std::lock_guard<std::mutex> lock(params_mutex);
    extract_resolution_locked();
}
const char* get_video_resolution() {
    std::lock_guard<std::mutex> lock(params_mutex);
    // A per-thread copy returns a pointer that stays valid for the calling thread until its next
    // call, with no lock held by the caller.
    static thread_local char copy[40];
    memcpy(copy, video_params.resolution, sizeof copy);
    return copy;
}
uint32_t get_video_width() {
    std::lock_guard<std::mutex> lock(params_mutex);
    return video_params.width;
}
uint32_t get_video_height() {
    std::lock_guard<std::mutex> lock(params_mutex);
    return video_params.height;
}

int update_camera_clock() {
    set_camera_clock.store(1);
    return 0;
}

int get_camera_connected() { return camera_connected.load(); }

int read_camera_settings() {
    std::string path = host_path(kCameraSettingsPath);
    // O_NOFOLLOW refuses a symbolic link in place of the file, and the S_ISREG test below refuses
    // anything but a regular file.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        log_infof("No camera settings in %s, the camera is not asked", kCameraSettingsPath);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        log_infof("No camera settings in %s, the camera is not asked", kCameraSettingsPath);
        return -1;
    }
    // The file holds passwords: only the daemon's account may read it.
    if ((st.st_mode & 077) != 0) {
        fchmod(fd, 0600);
        log_infof("Camera settings %s were readable by other accounts, now private", kCameraSettingsPath);
    }
    FILE* f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return -1;
    }
    // These are the account names used when the file does not name them. Address and passwords
    // start empty.
    credentials c{"", "operator", "", "root", ""};
    char line[200];
    while (fgets(line, sizeof line, f)) {
        std::string_view l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
        // Each line is a name and a value split at the first blank; lines without a blank are
        // skipped. A name that is not recognised is ignored.
        size_t blank = l.find(' ');
        if (blank == std::string_view::npos) continue;
        std::string_view name = l.substr(0, blank), value = l.substr(blank + 1);
        // 39 characters is what the 40-byte fields hold. The admin strings get the same limit.
        if (has_control_character(value) || value.size() > 39) {
            log_infof("Camera setting %.*s refused: at most 39 characters without control characters",
                      static_cast<int>(name.size()), name.data());
            continue;
        }
        if (name == "address") {
            if (valid_address(value)) c.address = value;
            else log_info("Camera setting address refused: a host name or address, with an optional :port");
        } else if (name == "account") {
            c.account = value;
        } else if (name == "password") {
            c.password = value;
        } else if (name == "admin_account") {
            c.admin_account = value;
        } else if (name == "admin_password") {
            c.admin_password = value;
        }
    }
    fclose(f);
    std::lock_guard<std::mutex> lock(params_mutex);
    copy_field(video_params.camera_address, c.address);
    copy_field(video_params.camera_account, c.account);
    copy_field(video_params.camera_password, c.password);
    camera_admin_account = c.admin_account;
    camera_admin_password = c.admin_password;
    // -1 without an address. The camera thread then fails each pass with "no camera address".
    return c.address.empty() ? -1 : 0;
}

// ---- overlay text ------------------------------------------------------------------

std::string percent_encode(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Only unreserved characters pass through unchanged; a blank, for example, becomes "%20".
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

namespace {
// The longest prefix of an encoded text of at most max characters that does
// not end inside a "%XX" escape.
std::string_view cut_encoded(std::string_view text, size_t max) {
    if (text.size() <= max) return text;
    size_t n = max;
    // Looks back at most two characters for a '%'. For example, "ab%2C" cut to 4 finds '%' at
    // index 2 and gives "ab", not the broken "ab%2".
    for (size_t back = 1; back <= 2 && back <= n; ++back)
        if (text[n - back] == '%') {
            n -= back;
            break;
        }
    return text.substr(0, n);
}
}  // namespace

std::string build_overlay_text(std::string_view description, std::string_view latitude,
                               std::string_view longitude, int stripe_type, float left_mean,
                               float right_mean, float odometer_user, std::string_view distance_units) {
    std::string d = percent_encode(description);
    std::string p = "%20GPS=";
    p.append(latitude).append("%2C").append(longitude).append("%20");
    char part[96];
    // Stripe types 0, 1 and 5 show only the left mean; the others show left and right.
    if (stripe_type == 0 || stripe_type == 1 || stripe_type == 5)
        snprintf(part, sizeof part, "L=%.1f%sOdo=", static_cast<double>(left_mean), "%20");
    else
        snprintf(part, sizeof part, "L=%.1f%sR=%.1f%sOdo=", static_cast<double>(left_mean), "%20",
                 static_cast<double>(right_mean), "%20");
    p += part;
    snprintf(part, sizeof part, "%.3f%.*s", static_cast<double>(odometer_user), static_cast<int>(distance_units.size()),
             distance_units.data());
    p += part;
    // The GPS, means and odometer tail is kept whole, and the description gets whatever of the 80
    // characters remains. If the tail alone reaches 80, it is cut instead and the description
    // dropped.
    if (p.size() < kOverlayMax) return std::string(cut_encoded(d, kOverlayMax - p.size())) + p;
    return std::string(cut_encoded(p, kOverlayMax));
}

// ---- the camera thread -------------------------------------------------------------

void video_management_pass() {
    if (curl) {
        credentials c = current_credentials();
        std::string overlay = current_overlay_text();
        std::string url = "http://" + c.address + "/axis-cgi/dynamicoverlay.cgi?action=settext&text=" + overlay;
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
        CURLcode rc = CURLE_OK;
        // Without a camera address there is no camera to ask.
        bool ok = !c.address.empty() && http_request(url, c.account, c.password, &rc);
        if (c.address.empty()) snprintf(curl_error_text, sizeof curl_error_text, "no camera address");
        if (get_video_command_history()) {
            std::string line = "Account=" + c.account + " Result=" + (ok ? curl_easy_strerror(rc) : result_text(rc)) +
                               " Error=" + curl_error_text + " URL=" + url;
            log_video(line.c_str());
        }
        if (!ok) {
            if (camera_connected.load() == 1) {
                log_infof("Unable to Connect to Camera, Curl Error = %s", result_text(rc));
                set_sys_message("Lost Camera Connection", SYS_MSG_WARNING);
                log_info("kill_video(): video_management() Lost Camera Connection");
            }
            // A wanted video lost with the connection comes back with it.
            if (record_flag.load() == 1) resume_after_reconnect.store(1);
            write_recording_stop_file();
            // The recording start time restarts at the current uptime.
            recording_start_time.store(get_program_uptime());
            // Resetting these makes the next connected pass send the RTS setting and the clock
            // again.
            last_congestion_sent = 99;
            camera_connected.store(0);
            record_flag.store(0);
            set_camera_clock.store(1);
        } else {
            if (camera_connected.load() == 0) set_sys_message("Camera Connection OK", SYS_MSG_INFO);
            camera_connected.store(1);
            // The clock is sent only when the GPS fix type is above 1 or GPS simulation is on.
            // Without either, the flag stays set and the check is repeated each pass.
            if (set_camera_clock.load() == 1 && (gps_get_fix_type() > 1 || gps_get_simulate_mode() != 0)) {
                send_camera_clock(c);
                if (get_data_recording_state() == Recording_State_Active && resume_after_reconnect.load()) {
                    // The one-second pause comes after the clock request and before recording is
                    // switched back on.
                    sleep_ms(1000);
                    set_video_recording(1);
                }
            }
            uint32_t congestion = get_video_congestion_control();
            // The RTS parameter is sent only when the setting differs from the last value sent.
            // The reply is not checked, so a failed request is not retried until the setting or
            // the connection changes.
            if (congestion != last_congestion_sent) {
                std::string param_url = "http://" + c.address +
                                        "/axis-cgi/admin/param.cgi?action=update&Network.Wireless.RTS.Enabled=" +
                                        (congestion == 1 ? "yes" : "no");
                CURLcode prc;
                http_request(param_url, c.admin_account, c.admin_password, &prc);
                last_congestion_sent = congestion;
            }
        }
    }
    // Runs on every pass, also without a curl handle, so the record-length check keeps its
    // one-second rhythm.
    video_record_length_check(get_program_uptime());
}

void* video_management(void*) {
    // The diagnostic file is opened before any transfer, so http_request can hand its stream to
    // curl as CURLOPT_STDERR.
    curl_errors.open();
    log_infof("Video Management Thread Started, PID=%u TID=%lu", static_cast<unsigned>(getpid()), kernel_tid());
    curl = curl_easy_init();
    read_video_configuration();
    read_camera_settings();
    set_camera_clock.store(1);
    last_congestion_sent = 99;
    while (!shutitdown.load()) {
        video_management_pass();
        // Checking again after the pass lets a stop request made during the pass end the thread
        // without the one-second sleep.
        if (shutitdown.load()) break;
        sleep_ms(1000);
    }
    if (curl) curl_easy_cleanup(curl);
    curl = nullptr;
    curl_errors.close();
    log_info("Video Management Thread Stopped");
    return nullptr;
}
