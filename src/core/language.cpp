/*
 * Keeps the label and language maps as immutable shared_ptr snapshots behind maps_mutex. The list
 * of language files and the one pending request each sit under a mutex of their own. A request
 * goes from lang_SetRequestedLanguage, which checks it and stores "<name>.csv", to
 * lang_IsNewLanguageRequested and lang_ReadRequestedLanguage on the housekeeping tick; the latter
 * reads the file into a fresh map, publishes it, clears the request unless a newer one came in,
 * and calls the store hook. Translations search a snapshot taken under the lock and return copies.
 * A format translation is used only when its printf conversions match the English text's.
 */
#include "core/language.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string_view>

#include "core/common.h"
#include "core/debug.h"
#include "platform/host.h"

namespace {

int nothing_stored() { return 0; }
// Until set_language_store_hook replaces it, lang_ReadRequestedLanguage returns this reader's 0.
int (*language_store)() = nothing_stored;

constexpr const char* kLanguageDir = "/home/debian/language/";
constexpr size_t kMaxLanguageName = 251;   // the name with ".csv" fits 255 characters
constexpr const char* kLabelFiles[] = {"CommonLabels.ini", "HomeLabels.ini", "UserLabels.ini", "StatusLabels.ini",
                                       "EngrLabels.ini"};

using map_ptr = std::shared_ptr<const lang_map_t>;

// The published maps. A reader copies the pointer under the mutex and then
// searches without it; a reload swaps in a new map that was read aside.
std::mutex maps_mutex;
// Null until lang_Init; readers substitute empty_map, so they never see a null map.
map_ptr lang_current;
map_ptr lang_labels[5];
// Entry count of lang_current, so that the common case (no language) needs
// no lock.
std::atomic<int32_t> current_count{0};

std::mutex list_mutex;
// Replaced whole by lang_ReadDirectory, so an index read under list_mutex always refers to a
// single listing.
std::vector<std::string> languageFilenames;
std::atomic<int32_t> lang_count{0};

std::mutex request_mutex;
std::string lang_RequestedFilename;

// Each thread starts with translation on; enable_translation affects only the calling thread.
thread_local int translation_on = 1;

map_ptr empty_map() {
    // One shared empty map, created once and handed out wherever nothing has been published.
    static const map_ptr empty = std::make_shared<const lang_map_t>();
    return empty;
}

map_ptr load(lang_label_set_t which) {
    std::lock_guard<std::mutex> lock(maps_mutex);
    return lang_labels[which] ? lang_labels[which] : empty_map();
}

map_ptr current() {
    std::lock_guard<std::mutex> lock(maps_mutex);
    return lang_current ? lang_current : empty_map();
}

void publish_current(map_ptr m) {
    std::lock_guard<std::mutex> lock(maps_mutex);
    // The count is stored under the same lock as the pointer, so the lock-free check in
    // lang_translate sees 0 only while an empty map is current or being replaced.
    current_count.store(m->count);
    lang_current = std::move(m);
}

std::string cut_at_csv(std::string_view filename) {
    size_t pos = filename.find(".csv");
    // Cuts at the first ".csv" anywhere: "de.csv.bak" gives "de". Without ".csv", find returns
    // npos and the whole name is kept.
    return std::string(filename.substr(0, pos));
}


bool plain_language_name(const char* name) {
    // strnlen stops at 252 characters, so an overlong name is refused without scanning all of it.
    size_t len = strnlen(name, kMaxLanguageName + 1);
    if (len > kMaxLanguageName) return false;
    // Any "..", even inside a name such as "a..b", is refused.
    if (strstr(name, "..") != nullptr) return false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '/' || c == ' ' || is_control_character(c)) return false;
    }
    return true;
}

// One printf conversion, reduced to what the argument must be: the number
// of '*' arguments, the length modifier and the argument class. Returns
// false for a format that cannot be checked (%n, positional arguments, an
// unfinished conversion).
bool conversion_signature(const char* fmt, std::string* sig) {
    // Example: "%5.2f items %-*s" gives "f;*s;". Flags, widths and precisions are dropped, so
    // "%5d" matches "%d", but length modifiers stay, so "%ld" differs from "%d".
    sig->clear();
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p && strchr("-+ #0'", *p)) ++p;
        int stars = 0;
        if (*p == '*') {
            ++stars;
            ++p;
        }
        while (*p >= '0' && *p <= '9') ++p;
        // A '$' after the digits marks a positional argument, whose order cannot be compared.
        if (*p == '$') return false;
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++stars;
                ++p;
            }
            while (*p >= '0' && *p <= '9') ++p;
        }
        std::string length;
        while (*p && strchr("hlLqjzZt", *p)) length.push_back(*p++);
        char cls;
        switch (*p) {
        case 'd': case 'i': cls = 'd'; break;
        case 'u': case 'o': case 'x': case 'X': cls = 'u'; break;
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': cls = 'f'; break;
        case 'c': cls = 'c'; break;
        case 's': cls = 's'; break;
        case 'p': cls = 'p'; break;
        default: return false;   // %n, an unknown or an unfinished conversion
        }
        sig->append(static_cast<size_t>(stars), '*');
        sig->append(length);
        sig->push_back(cls);
        sig->push_back(';');
    }
    return true;
}

}  // namespace

// ---- maps -----------------------------------------------------------------

lang_map_t* lang_MapInit(lang_map_t* map) {
    // A null map is returned as null untouched.
    if (map == nullptr) return nullptr;
    map->count = 0;
    map->filename[0] = '\0';
    map->entries.clear();
    return map;
}

void lang_MapClear(lang_map_t* map) {
    if (map == nullptr) return;
    lang_MapInit(map);
    // Unlike lang_MapInit, this also gives back the entries' storage.
    map->entries.shrink_to_fit();
}

void lang_MapRead(lang_map_t* map, const char* name) {
    if (map == nullptr || name == nullptr) {
        log_info("language.c: lang_MapRead(NULL)");
        return;
    }
    lang_MapClear(map);
    std::string path = std::string(kLanguageDir) + name;
    FILE* f = fopen(host_path(path).c_str(), "r");
    if (f == nullptr) {
        log_infof("lang_MapRead(%s): file not found.", path.c_str());
        return;
    }
    // The file name is set only once the file has opened; a missing file leaves it empty, which
    // lang_IsNewLanguageRequested reads as nothing loaded.
    snprintf(map->filename, sizeof map->filename, "%s", name);
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        size_t len = strlen(line);
        // Lines of 5 characters or fewer, newline included, are too short for the quoted-pair form
        // and are skipped.
        if (len <= 5) continue;
        const char* sep = strstr(line, "\",\"");
        if (sep == nullptr) continue;
        // The key runs from the second character to the separator.
        size_t key_len = sep > line ? static_cast<size_t>(sep - line) - 1 : 0;
        const char* key = sep > line ? line + 1 : sep;
        if (key_len >= sizeof(lang_entry_t::key)) {
            log_infof("lang_MapRead(%s): line[%d] exceeded max keylength with %d chars", name, map->count,
                      static_cast<int>(key_len));
            continue;
        }
        const char* value = sep + 3;
        const char* end = strchr(value, '"');
        // With no closing quote, the value runs to the end of the buffer, newline included. Lines
        // longer than 1023 characters come back from fgets in pieces, and each piece is parsed as
        // a line of its own.
        size_t value_len = end ? static_cast<size_t>(end - value) : strlen(value);
        if (value_len >= sizeof(lang_entry_t::value)) {
            // Cannot occur with 1023-character lines; kept so that no field
            // can ever overrun.
            log_infof("lang_MapRead(%s): line[%d] exceeded max valuelength with %d chars", name, map->count,
                      static_cast<int>(value_len));
            continue;
        }
        lang_entry_t& e = map->entries.emplace_back();
        memcpy(e.key, key, key_len);
        e.key[key_len] = '\0';
        memcpy(e.value, value, value_len);
        e.value[value_len] = '\0';
        ++map->count;
    }
    fclose(f);
}

void lang_Init() {
    // All five files are read aside before the lock is taken, so readers see either the old set or
    // the new one, never a mix.
    map_ptr labels[5];
    for (int i = 0; i < 5; ++i) {
        auto m = std::make_shared<lang_map_t>();
        lang_MapRead(m.get(), kLabelFiles[i]);
        labels[i] = std::move(m);
    }
    std::lock_guard<std::mutex> lock(maps_mutex);
    for (int i = 0; i < 5; ++i) lang_labels[i] = std::move(labels[i]);
    // Any loaded language is dropped with the reset.
    lang_current = empty_map();
    current_count.store(0);
}

void lang_ReadLanguage(const char* name) {
    auto m = std::make_shared<lang_map_t>();
    lang_MapRead(m.get(), name);
    publish_current(std::move(m));
}

std::shared_ptr<const lang_map_t> lang_GetLabels(lang_label_set_t which) {
    // An out-of-range set gets the empty map instead of an index past the array.
    if (which < LANG_COMMON_LABELS || which > LANG_ENGR_LABELS) return empty_map();
    return load(which);
}


// ---- language list --------------------------------------------------------

void lang_ClearLanguageList() {
    std::lock_guard<std::mutex> lock(list_mutex);
    languageFilenames.clear();
    lang_count.store(0);
}

void lang_ReadDirectory() {
    std::vector<std::string> names;
    std::string dir_path = host_path(kLanguageDir);
    DIR* dir = opendir(dir_path.c_str());
    if (dir == nullptr) {
        // A folder that cannot be opened leaves an empty list, and lang_IsNewLanguageRequested
        // then holds every request back.
        lang_ClearLanguageList();
        log_infof("language.c: Couldn't open the directory: %s", kLanguageDir);
        return;
    }
    while (struct dirent* e = readdir(dir)) {
        // ".csv" may appear anywhere in the name, so "fr.csv.old" is listed too.
        if (strstr(e->d_name, ".csv") == nullptr) continue;
        if (strlen(e->d_name) > 255) continue;
        names.emplace_back(e->d_name);
        log_infof("Language: Found %s", e->d_name);
    }
    closedir(dir);
    std::lock_guard<std::mutex> lock(list_mutex);
    // The listing is built without the lock and swapped in whole; the count is stored afterwards,
    // so a lock-free lang_GetCount may briefly show the old size.
    languageFilenames = std::move(names);
    lang_count.store(static_cast<int32_t>(languageFilenames.size()));
}

void lang_Close() {
    lang_ClearLanguageList();
    std::lock_guard<std::mutex> lock(request_mutex);
    lang_RequestedFilename.clear();
}

int32_t lang_GetCount() { return lang_count.load(); }

std::optional<std::string> lang_GetLanguage(int32_t index) {
    std::lock_guard<std::mutex> lock(list_mutex);
    // Negative or past-the-end indexes give nullopt.
    if (index < 0 || static_cast<size_t>(index) >= languageFilenames.size()) return std::nullopt;
    return cut_at_csv(languageFilenames[static_cast<size_t>(index)]);
}

std::string lang_GetCurrentLanguage() { return cut_at_csv(current()->filename); }

std::optional<std::string> getLanguagenameFromFilename(const char* filename) {
    if (filename == nullptr) return std::nullopt;
    return cut_at_csv(filename);
}

// ---- the language handshake -----------------------------------------------

int lang_SetRequestedLanguage(const char* name, const char* caller) {
    if (name == nullptr) {
        std::lock_guard<std::mutex> lock(request_mutex);
        lang_RequestedFilename.clear();
        return 0;
    }
    if (caller == nullptr) caller = "";
    // A refused name leaves any earlier pending request in place.
    if (!plain_language_name(name)) {
        log_infof("%s::lang_SetRequestedLanguage(): refused, a language is a plain file name (%zu chars)", caller,
                  strlen(name));
        note_value_refused();
        return -1;
    }
    std::string requested = std::string(name) + ".csv";
    {
        std::lock_guard<std::mutex> lock(request_mutex);
        lang_RequestedFilename = requested;
    }
    log_infof("%s::lang_SetRequestedLanguage(): general_RequestedLanguage = %s, [0]=%d, lang_GetCount=%d, "
              "lang_current.filename=%s",
              caller, requested.c_str(), static_cast<int>(static_cast<unsigned char>(requested[0])),
              lang_GetCount(), current()->filename);
    return 0;
}

std::string lang_GetRequestedFilename() {
    std::lock_guard<std::mutex> lock(request_mutex);
    return lang_RequestedFilename;
}

int lang_IsNewLanguageRequested() {
    std::string requested = lang_GetRequestedFilename();
    // A request waits while the list holds no file; whether the requested file is in the list is
    // not checked.
    if (requested.empty() || lang_GetCount() <= 0) return 0;
    map_ptr cur = current();
    if (cur->filename[0] == '\0') {
        log_infof("lang_IsNewLanguageRequested(): NULL -> %s", requested.c_str());
        return 1;
    }
    // Loaded and requested names both carry ".csv", so they compare directly.
    if (requested == cur->filename) return 0;
    log_infof("lang_IsNewLanguageRequested(): %s -> %s", cur->filename, requested.c_str());
    return 1;
}

int lang_ReadRequestedLanguage() {
    std::string requested = lang_GetRequestedFilename();
    log_infof("lang_ReadRequestedLanguage(%s).", requested.c_str());
    if (requested.empty()) return 0;   // nothing requested: the language stays
    // A missing file still publishes an empty map with an empty name, and the request is cleared
    // below, so it is not retried.
    lang_ReadLanguage(requested.c_str());
    {
        // A request that came in meanwhile stays pending.
        std::lock_guard<std::mutex> lock(request_mutex);
        // Only the request this call loaded is cleared; one that arrived during the read stays
        // pending for the next tick.
        if (lang_RequestedFilename == requested) lang_RequestedFilename.clear();
    }
    // The measurement settings keep the loaded language (SLAN).
    return language_store();
}

void set_language_store_hook(int (*store)()) { language_store = store; }

// ---- translation ----------------------------------------------------------

std::string lang_translate(const char* english) {
    if (english == nullptr) return "NULL";
    // The lock-free checks skip the lock and the search while no language is loaded or this thread
    // has translation off.
    if (!translation_on || current_count.load() == 0) return english;
    map_ptr cur = current();
    // Linear search in file order; the first matching key wins.
    for (const lang_entry_t& e : cur->entries)
        if (strcmp(e.key, english) == 0) return e.value;
    return english;
}

bool lang_same_conversions(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return false;
    std::string sa;
    std::string sb;
    return conversion_signature(a, &sa) && conversion_signature(b, &sb) && sa == sb;
}

std::string lang_translate_format(const char* english_format) {
    if (english_format == nullptr) return "NULL";
    std::string t = lang_translate(english_format);
    // An untranslated text comes back unchanged and is used as is. Example: English "%d files"
    // with the translation "%s Dateien" is refused, because "d;" differs from "s;".
    if (t == english_format || lang_same_conversions(english_format, t.c_str())) return t;
    return english_format;
}

void enable_translation(int on) { translation_on = on ? 1 : 0; }
