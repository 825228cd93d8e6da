// The JSON get and set protocol of the user-interface client.
//
// A read request names setting keys ({"requestProps": ["SNCH", "SYSN"],
// "requestId": "7"}); its reply gives each key's current value
// ({"responseProps": {"SNCH": 1, "SYSN": "VR1000"}, "requestId": "7"}).
// A write request gives new values ({"setProps": {"SNCH": 2}}) and is not
// answered. Every value belongs to another module: the two key tables below
// say which getter or setter of which owner serves a key.
//
// Both dispatchers run on the JSON port threads and on the text console at
// the same time; they keep no state of their own apart from the request
// counter (and each thread's buffers for the reply it writes).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <jansson.h>

// The reply buffer of every caller of lib_get_value.
constexpr size_t kJsonReplySize = 32768;
// The buffer a text getter writes into.
constexpr size_t kJsonTextSize = 256;

// Answers one read request (a NUL-terminated text) into reply, which holds
// kJsonReplySize bytes: the reply text, NUL-terminated. Returns its length
// without the NUL. A text that is no JSON object gives "{}".
int lib_get_value(const char* request, char* reply);
// Applies one write request (a NUL-terminated text); returns 0. The request
// is logged first, with secret values masked.
int lib_set_value(const char* request);
// Identical write requests in a row are logged once, then counted
// ("... last write request repeated N times"); this logs the count once
// the repeats have stopped for a second. The set port calls it often.
void lib_set_value_report_repeats();
// The number of keys requested since the last call; resets it.
int num_json_requests();

struct lang_map_t;
// Sets in response, under key, the array of label objects {"key", "value"}
// (the value translated): the common labels first, then those of map.
void translateLables(const lang_map_t* map, json_t* response, const char* key);
// Appends one label object per entry of map (none: nothing) to array.
void addTranslationToJsonArray(const lang_map_t* map, json_t* array);

// The same two for a request that the caller framed and parsed already:
// text is the request as received, request its parsed form (null when it is
// no JSON). reply_size is at least 64.
int lib_get_value_json(const json_t* request, char* reply, size_t reply_size);
// The same for a read request in its plainest form at the start of input
// (after blanks): an object of an array of texts "requestProps" and a text
// "requestId", each at most once, every text printable ASCII without an
// escape; it is answered without the JSON parser, with the same reply.
// Returns the reply's length and sets *used to the bytes the request took;
// -1 when input does not begin with such a request (whole).
int lib_get_value_plain(std::string_view input, char* reply, size_t reply_size, size_t* used);
// Returns 0 when every member was applied or is held behind a handed-over
// action (it is applied when the action ends), -1 when the request, or any
// member of it, was refused or dropped (an unknown key, an index out of
// range, a value its setter refused).
int lib_set_value_json(std::string_view text, const json_t* request);

// ---- key tables -------------------------------------------------------------

enum class key_match_t {
    prefix,   // "SNCH": the key's first four characters (GLATX is GLAT)
    stem,     // "SLP": the first three; the fourth is the index digit
    exact,    // "SCSV": only the whole key
    // a threshold key: begins with R, contains "RTHR" anywhere, and begins
    // with none of RCCO, RCM, RDSC, RDSF, RDSI, RDST; taken before all others
    threshold,
};

// A getter's answer: no member, a number, a text or a JSON value (arrays
// and objects). Numbers and texts go into the reply text as they are; a
// JSON value is written by jansson.
struct get_value_t {
    enum class kind_t { none, integer, real, text, json };
    kind_t kind = kind_t::none;
    json_int_t integer = 0;
    double real = 0;
    int decimals = 0;             // a real keeps at least these digits after its point
    const char* text = nullptr;   // the getter's text buffer or a static text
    std::string owned;            // a text made by the getter
    json_t* json = nullptr;       // a new reference

    get_value_t() = default;
    get_value_t(json_t* j) : kind(j ? kind_t::json : kind_t::none), json(j) {}
    get_value_t(get_value_t&& o) noexcept;
    get_value_t& operator=(get_value_t&&) = delete;
    ~get_value_t();
    static get_value_t of_integer(json_int_t v);
    static get_value_t of_real(double v, int decimals = 0);
    static get_value_t of_text(const char* t);
    static get_value_t of_text(std::string t);
};

// Appends the value's JSON text to out as jansson writes it (reals with 7
// significant digits); false, with nothing appended, when it has no JSON
// form (no value, a real that is no finite number, a text that is not
// UTF-8).
bool append_get_value(std::string& out, const get_value_t& value);

struct get_key_t {
    const char* key;
    key_match_t match;
    int index_count;   // stems: indexes 0..index_count-1 are valid
    // Returns the value. text is a zeroed buffer of kJsonTextSize bytes for
    // text getters.
    get_value_t (*get)(int index, char* text);
};

// The actions that a write request hands to their owners' threads, as
// bits: a key's `reads` names those whose outcome its value changes while
// they run (a setting they read, a mode, the data they measure).
enum hand_over_action_t : uint32_t {
    kReadByHoming = 1u << 0,        // SMOE on or SLAL off: the motors driven to their upper switches
    kReadByFlatness = 1u << 1,      // SCFL 2: the flatness tables measured from a uniform target
    kReadByCalibration = 1u << 2,   // SCFP 1: the calibration run against the standard
    kReadByReceiver = 1u << 3,      // GRST, GRTF, GDRK: the receiver's set-up, factory reset, dead reckoning
    kReadByScannerStart = 1u << 4,  // SCHM other than 1: the scanners' start-up
};

struct set_key_t {
    const char* key;
    key_match_t match;
    int index_count;
    bool secret;   // the value is masked in the request log
    void (*set)(int index, const json_t* value, const char* key);
    // The handed-over actions that read this key: a member of it asked while
    // one of them is pending or running waits until that one has ended.
    uint32_t reads = 0;
    // Of those, the action whose owner takes a member of this key itself
    // while it is pending or running: the member asks for that action (or
    // orders itself with it), and its owner orders its own requests after
    // it, merging them where the end state stays the same. How members wait:
    // remote/hand_over_queue.h.
    uint32_t owns = 0;
    // During the stop: 1 when the value asks for what can no longer start;
    // the whole request is then refused with a log line (null: never).
    int (*refused)(const json_t* value) = nullptr;
};

// The tables of this daemon.
std::span<const get_key_t> get_key_table();
std::span<const set_key_t> set_key_table();

// The index a stem takes from a key: its fourth character's code less that
// of '0' (a key of three characters gives -48).
int key_index(const char* key);

// Finds the entry for a key: four-character and exact entries before stems.
// For a stem, *index gets the key's index. Null when nothing matches.
template <typename Entry>
const Entry* find_key(std::span<const Entry> table, const char* key, int* index);

// find_key over one table by hashed names, built once for the table: the
// same entry for every key, without scanning the table.
template <typename Entry>
class key_lookup {
public:
    explicit key_lookup(std::span<const Entry> table);
    const Entry* find(const char* key, int* index) const;

private:
    // A hash for the short names of the tables (FNV-1a).
    struct name_hash {
        size_t operator()(std::string_view s) const {
            uint32_t h = 2166136261u;
            for (unsigned char c : s) h = (h ^ c) * 16777619u;
            return h;
        }
    };
    // The first entry of each name, and the lengths the names have.
    struct names_t {
        std::unordered_map<std::string_view, size_t, name_hash> first;
        std::vector<size_t> lengths;
        void add(std::string_view name, size_t i);
        size_t find(std::string_view key, bool whole) const;   // SIZE_MAX: none
    };
    std::span<const Entry> table_;
    const Entry* threshold_ = nullptr;
    names_t prefix_, exact_, stem_;
};

// The dispatchers over a given table (the daemon's, or a test's).
int get_value_with_table(std::span<const get_key_t> table, const json_t* request, char* reply,
                         size_t reply_size);
int get_value_with_lookup(const key_lookup<get_key_t>& lookup, const json_t* request, char* reply, size_t reply_size);
// Returns as lib_set_value_json.
int set_value_with_table(std::span<const set_key_t> table, std::string_view text, const json_t* request);

// How a setter takes its JSON value. A value of another type reads as 0,
// 0.0 or no text; reals become integers only through a clamp.
int32_t json_as_integer(const json_t* v);    // JSON integers only, clamped to int32
double json_as_number(const json_t* v);      // integer or real
float json_as_float(const json_t* v);        // as number, clamped to the float range
int32_t json_as_whole(const json_t* v);      // number truncated toward 0, clamped to int32
uint32_t json_as_unsigned(const json_t* v);  // number truncated, negative gives 0
int json_as_flag(const json_t* v);           // integer != 0
const char* json_as_text(const json_t* v);   // a string, else null

// ---- implementation of the lookup -------------------------------------------
bool is_threshold_key(std::string_view key);

template <typename Entry>
const Entry* find_key(std::span<const Entry> table, const char* key, int* index) {
    if (key == nullptr || key[0] == '\0') return nullptr;
    std::string_view k(key);
    for (const Entry& e : table)
        if (e.match == key_match_t::threshold && is_threshold_key(k)) return &e;
    for (const Entry& e : table) {
        std::string_view name(e.key);
        if (e.match == key_match_t::prefix && k.substr(0, name.size()) == name) return &e;
        if (e.match == key_match_t::exact && k == name) return &e;
    }
    for (const Entry& e : table) {
        std::string_view name(e.key);
        if (e.match == key_match_t::stem && k.substr(0, name.size()) == name) {
            *index = key_index(key);
            return &e;
        }
    }
    return nullptr;
}

template <typename Entry>
void key_lookup<Entry>::names_t::add(std::string_view name, size_t i) {
    if (first.emplace(name, i).second && std::find(lengths.begin(), lengths.end(), name.size()) == lengths.end())
        lengths.push_back(name.size());
}

template <typename Entry>
size_t key_lookup<Entry>::names_t::find(std::string_view key, bool whole) const {
    size_t best = SIZE_MAX;
    if (whole) {
        const auto it = first.find(key);
        return it != first.end() ? it->second : best;
    }
    for (size_t n : lengths) {
        if (key.size() < n) continue;
        const auto it = first.find(key.substr(0, n));
        if (it != first.end() && it->second < best) best = it->second;
    }
    return best;
}

template <typename Entry>
key_lookup<Entry>::key_lookup(std::span<const Entry> table) : table_(table) {
    for (size_t i = 0; i < table.size(); ++i) {
        const Entry& e = table[i];
        switch (e.match) {
            case key_match_t::threshold:
                if (!threshold_) threshold_ = &e;
                break;
            case key_match_t::prefix: prefix_.add(e.key, i); break;
            case key_match_t::exact: exact_.add(e.key, i); break;
            case key_match_t::stem: stem_.add(e.key, i); break;
        }
    }
}

template <typename Entry>
const Entry* key_lookup<Entry>::find(const char* key, int* index) const {
    if (key == nullptr || key[0] == '\0') return nullptr;
    std::string_view k(key);
    if (threshold_ && is_threshold_key(k)) return threshold_;
    const size_t named = std::min(prefix_.find(k, false), exact_.find(k, true));
    if (named != SIZE_MAX) return &table_[named];
    const size_t stem = stem_.find(k, false);
    if (stem == SIZE_MAX) return nullptr;
    *index = key_index(key);
    return &table_[stem];
}
