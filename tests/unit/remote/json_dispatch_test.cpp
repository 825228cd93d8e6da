// The get and set dispatchers: reply format, lookup rules, index checks,
// value kinds, the bounded reply and the request log.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/conf_hardware.h"
#include "core/daemon.h"
#include "core/language.h"
#include "core/sys_message.h"
#include "core/usb.h"
#include "core/usb_test_seams.h"
#include "measurement/calibration.h"
#include "measurement/calibration_test_seams.h"
#include "measurement/retro_settings.h"
#include "recording/recording_settings.h"
#include "recording/road_status.h"
#include "remote/data_pumper.h"
#include "remote/lib_functions.h"
#include "test_support.h"

namespace {

using km = key_match_t;

std::string get(const std::string& request) {
    std::vector<char> reply(kJsonReplySize, 'x');
    int len = lib_get_value(request.c_str(), reply.data());
    EXPECT_EQ(static_cast<size_t>(len), strlen(reply.data()));
    return std::string(reply.data(), static_cast<size_t>(len));
}

std::string get_with(std::span<const get_key_t> table, const std::string& request, size_t size = kJsonReplySize) {
    std::vector<char> reply(size, 'x');
    json_t* parsed = json_loads(request.c_str(), 0, nullptr);
    int len = get_value_with_table(table, parsed, reply.data(), size);
    json_decref(parsed);
    EXPECT_LT(static_cast<size_t>(len), size);
    return std::string(reply.data(), static_cast<size_t>(len));
}

// A table with every kind of entry: each getter answers with a text that
// names its entry and the index it was given.
get_value_t tag(const char* name, int index) { return get_value_t::of_text(std::string(name) + ":" + std::to_string(index)); }
constexpr get_key_t kFakeGet[] = {
    {"SLP", km::stem, 3, [](int i, char*) { return tag("SLP", i); }},
    {"SLT", km::stem, 3, [](int i, char*) { return tag("SLT", i); }},
    {"SLTM", km::prefix, 0, [](int i, char*) { return tag("SLTM", i); }},
    {"SCSV", km::exact, 0, [](int i, char*) { return tag("SCSV", i); }},
    {"RTHR", km::prefix, 0, [](int i, char*) { return tag("RTHR", i); }},
    {"BIGT", km::prefix, 0, [](int, char*) { return get_value_t::of_text(std::string(12000, 'b')); }},
    {"NONE", km::prefix, 0, [](int, char*) { return get_value_t(); }},
};

}  // namespace

TEST(JsonGet, ReplyFormatAndRequestId) {
    test_support::make_sandbox();
    set_num_channels(1);
    const struct {
        const char* request;
        const char* reply;
    } cases[] = {
        {R"({"requestProps": ["SNCH"], "requestId": "42"})", R"({"responseProps": {"SNCH": 1}, "requestId": "42"})"},
        {R"({"requestId": "7"})", R"({"requestId": "7"})"},
        {R"({"requestProps": []})", R"({"responseProps": {}})"},
        {R"({"requestProps": "SNCH"})", R"({"responseProps": {}})"},
        {R"({"requestProps": ["SNUM"], "requestId": 7})", R"({"responseProps": {"SNUM": 256}})"},
        {R"({"xrequestPropsx": ["SNCHANNELS", 5, null, ""], "therequestId": ""})", R"({"responseProps": {"SNCHANNELS": 1}})"},
        {R"({"requestProps": ["SRDI", "SRDIX", "XYZ"]})", R"({"responseProps": {"SRDI": 0}})"},
        // A key asked twice keeps its first place; of two lists the last is answered.
        {R"({"requestProps": ["SNUM", "SNCH", "SNUM"]})", R"({"responseProps": {"SNUM": 256, "SNCH": 1}})"},
        {R"({"requestProps": ["SNUM"], "requestId": "1", "requestProps2": ["SNCH"]})",
         R"({"responseProps": {"SNCH": 1}, "requestId": "1"})"},
        {R"({"requestProps": ["SNCH\"\\\n"], "requestId": "a\"b\tc"})",
         R"({"responseProps": {"SNCH\"\\\n": 1}, "requestId": "a\"b\tc"})"},
        {R"({"requestProps": ["SNUM"], "requestId": "0123456789012345678901234567890123456789"})",
         R"({"responseProps": {"SNUM": 256}, "requestId": "0123456789012345678901234567890"})"},
        // 15 two-byte characters are 30 bytes; a cut at 31 would split the 16th.
        {"{\"requestId\": \"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"}",
         "{\"requestId\": \"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"}"},
        {"not json", "{}"},
        {"[1, 2]", "{}"},
        {R"({"requestProps": ["SNCH"]} trailing)", "{}"},
        {"", "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(get(c.request), c.reply) << c.request;
}

TEST(JsonGet, EveryRequestedElementIsCounted) {
    num_json_requests();
    get(R"({"requestProps": ["XYZ", "", "SNCH", 5]})");
    get("garbage");
    get(R"({"requestProps": ["SNUM"]})");
    EXPECT_EQ(num_json_requests(), 5);
    EXPECT_EQ(num_json_requests(), 0);
}

TEST(JsonGet, LookupRulesAndIndexChecks) {
    const struct {
        const char* key;
        const char* member;   // null: no member
        const char* value;
    } cases[] = {
        {"SLP0", "SLP0", "SLP:0"},
        {"SLP2", "SLP2", "SLP:2"},
        {"SLP3", nullptr, nullptr},
        {"SLP9", nullptr, nullptr},
        {"SLPz", nullptr, nullptr},
        {"SLP/", nullptr, nullptr},          // index -1
        {"SLP", nullptr, nullptr},           // index -48
        {"SLP\xC3\xA9", nullptr, nullptr},   // a UTF-8 lead byte is no digit on any processor
        {"SLTM", "SLTM", "SLTM:0"},          // the four-character entry wins over the stem
        {"SLTMX", "SLTMX", "SLTM:0"},
        {"SLT1", "SLT1", "SLT:1"},
        {"SCSV", "SCSV", "SCSV:0"},
        {"SCSVX", nullptr, nullptr},
        {"RTHRWhiteGoodmin", "RTHR", "RTHR:0"},
        {"slp0", nullptr, nullptr},
        {"NONE", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        json_t* req = json_pack("{s:[s]}", "requestProps", c.key);
        char* text = json_dumps(req, 0);
        std::string reply = get_with(kFakeGet, text);
        free(text);
        json_decref(req);
        json_t* parsed = json_loads(reply.c_str(), 0, nullptr);
        ASSERT_NE(parsed, nullptr) << reply;
        json_t* answers = json_object_get(parsed, "responseProps");
        if (c.member == nullptr) {
            EXPECT_EQ(json_object_size(answers), 0u) << c.key << " " << reply;
        } else {
            EXPECT_EQ(json_object_size(answers), 1u) << c.key << " " << reply;
            EXPECT_STREQ(json_string_value(json_object_get(answers, c.member)), c.value) << c.key << " " << reply;
        }
        json_decref(parsed);
    }
}

// The get port's index of the key table finds, for every key of the
// daemon's tables and the keys around them, the entry a scan finds.
TEST(JsonGet, LookupIndexFindsWhatTheTableScanFinds) {
    const auto check = [](auto table) {
        const key_lookup lookup(table);
        std::vector<std::string> keys = {"", "R", "RTHR", "RTHRX", "xRTHR", "RCCO", "RCM0", "RDSC", "ZZZZ", "slp0"};
        for (const auto& e : table) {
            const std::string k = e.key;
            for (const std::string& v : {k, k + "X", k + "0", k + "9", k + "/", k.substr(0, k.size() - 1), "R" + k})
                keys.push_back(v);
        }
        for (const std::string& k : keys) {
            int scan_index = -100, index = -100;
            EXPECT_EQ(lookup.find(k.c_str(), &index), find_key(table, k.c_str(), &scan_index)) << k;
            EXPECT_EQ(index, scan_index) << k;
        }
    };
    check(get_key_table());
    check(set_key_table());
    check(std::span<const get_key_t>(kFakeGet));
}

TEST(JsonGet, OverLongReplyStaysValidAndBounded) {
    // Three 12 kB members and a small one cannot all fit 32 kB: the reply
    // holds what fits, stays valid JSON and keeps the request id.
    std::string request = R"({"requestProps": ["SLP0", "BIGT1", "BIGT2", "BIGT3", "SLP1"], "requestId": "big"})";
    for (size_t size : {kJsonReplySize, size_t{4096}, size_t{64}}) {
        std::string reply = get_with(kFakeGet, request, size);
        json_t* parsed = json_loads(reply.c_str(), 0, nullptr);
        ASSERT_NE(parsed, nullptr) << size << ": " << reply.substr(0, 200);
        EXPECT_STREQ(json_string_value(json_object_get(parsed, "requestId")), "big") << size;
        json_t* answers = json_object_get(parsed, "responseProps");
        EXPECT_STREQ(json_string_value(json_object_get(answers, "SLP0")), "SLP:0") << size;
        EXPECT_LT(json_object_size(answers), 5u) << size;
        if (size == kJsonReplySize) {
            EXPECT_EQ(json_object_size(answers), 3u);   // SLP0, BIGT1, BIGT2
        }
        json_decref(parsed);
    }
}

TEST(JsonGet, DaemonKeysAnswerWithTheirTypes) {
    test_support::make_sandbox();
    set_num_channels(3);
    store_serial_number("VR2044");
    set_plotted_data_channel(1);
    std::string reply = get(R"({"requestProps": ["SNCH", "SYSN", "SSVE", "GDAT", "GTIM", "SNUM", "RPDC", "SRDI"]})");
    json_t* parsed = json_loads(reply.c_str(), 0, nullptr);
    ASSERT_NE(parsed, nullptr) << reply;
    json_t* a = json_object_get(parsed, "responseProps");
    EXPECT_EQ(json_integer_value(json_object_get(a, "SNCH")), 3);
    EXPECT_STREQ(json_string_value(json_object_get(a, "SYSN")), "VR2044");
    EXPECT_STREQ(json_string_value(json_object_get(a, "SSVE")), "1.4123_2023-11-15 11:04:48 -0800_0_0 VR2044");
    EXPECT_EQ(strlen(json_string_value(json_object_get(a, "GDAT"))), 10u);
    EXPECT_EQ(strlen(json_string_value(json_object_get(a, "GTIM"))), 8u);
    EXPECT_EQ(json_integer_value(json_object_get(a, "SNUM")), 256);
    EXPECT_EQ(json_integer_value(json_object_get(a, "RPDC")), 1);
    EXPECT_TRUE(json_is_integer(json_object_get(a, "SRDI")));
    json_decref(parsed);
    // Every table key answers; a stem answers its valid indexes only and
    // never passes another index byte to its owner.
    for (const get_key_t& e : get_key_table()) {
        std::vector<std::pair<std::string, bool>> keys;
        if (e.match == km::stem) {
            keys = {{std::string(e.key) + "0", true}};
            for (const char* tail : {"", "z", "/", "\xC3\xA9"}) keys.emplace_back(std::string(e.key) + tail, false);
            if (e.index_count <= 9) keys.emplace_back(std::string(e.key) + static_cast<char>('0' + e.index_count), false);
        } else {
            // The strip chart has a member only while a recording is active.
            keys = {{e.key, std::string_view(e.key) != "RSCD"}};
        }
        for (const auto& [key, answered] : keys) {
            json_t* req = json_pack("{s:[s]}", "requestProps", key.c_str());
            char* text = json_dumps(req, 0);
            json_t* r = json_loads(get(text).c_str(), 0, nullptr);
            EXPECT_EQ(json_object_get(json_object_get(r, "responseProps"), key.c_str()) != nullptr, answered) << key;
            json_decref(r);
            free(text);
            json_decref(req);
        }
    }
}

namespace {

// What jansson writes for the same value (a JSON integer, real or string),
// or "(none)" where it has no JSON form.
std::string jansson_text(const get_value_t& v) {
    using k = get_value_t::kind_t;
    json_t* j = nullptr;
    if (v.kind == k::integer) j = json_integer(v.integer);
    else if (v.kind == k::real) j = json_real(v.real);
    else if (v.kind == k::text) j = json_string(v.text ? v.text : v.owned.c_str());
    else if (v.kind == k::json) j = json_incref(v.json);
    char* text = j ? json_dumps(j, JSON_REAL_PRECISION(7) | JSON_ENCODE_ANY) : nullptr;
    std::string out = text ? text : "(none)";
    free(text);
    json_decref(j);
    return out;
}

std::string written_text(const get_value_t& v) {
    std::string out = "[";
    const bool written = append_get_value(out, v);
    EXPECT_EQ(written, out.size() > 1) << out;
    return written ? out.substr(1) : out == "[" ? "(none)" : out;
}

}  // namespace

// Numbers and texts go into the reply byte for byte as jansson writes them:
// values at the edges of each format, a sweep of floats, and the value of
// every key the daemon knows.
TEST(JsonGet, ValuesAreWrittenAsJanssonWritesThem) {
    std::vector<get_value_t> values;
    for (double d : {0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 2.5, 100.0, 1e6, 9999999.0, 1e7, 12345678.0, 1.5e7, 1e-4, 1e-5,
                     1.2345e-5, 1e15, 1e16, 1e100, 1e-100, 1e300, -1e-300, 4.9e-324, DBL_MAX, -DBL_MAX, DBL_MIN, static_cast<double>(FLT_MAX),
                     static_cast<double>(0.1f), static_cast<double>(3.14159265f), 123.4567, 0.00012345678,
                     HUGE_VAL, -HUGE_VAL, std::nan("")})
        values.push_back(get_value_t::of_real(d));
    // Floats spread over their whole range, as most getters give them.
    for (uint32_t bits = 0; bits < 0xFF800000u; bits += 0x000F4243u) {
        float f;
        memcpy(&f, &bits, sizeof f);
        values.push_back(get_value_t::of_real(static_cast<double>(f)));
        values.push_back(get_value_t::of_real(-static_cast<double>(f)));
    }
    for (json_int_t i : {json_int_t{0}, json_int_t{-1}, json_int_t{7}, json_int_t{4294967295}, json_int_t{INT32_MIN},
                         static_cast<json_int_t>(LLONG_MAX), static_cast<json_int_t>(LLONG_MIN)})
        values.push_back(get_value_t::of_integer(i));
    for (const char* t : {"", "No Fix", "18:04:05", "a\"b\\c/d", "tab\there\nline\r\b\f", "\x01\x1F\x7F~",
                          "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3", "\xFF", "\xC0\xAF", "\xED\xA0\x80"})
        values.push_back(get_value_t::of_text(t));
    values.push_back(get_value_t::of_text(std::string(300, 'x')));
    values.push_back(get_value_t::of_text(static_cast<const char*>(nullptr)));
    values.push_back(get_value_t());
    values.push_back(get_value_t(json_pack("[f, i, s, {s: f}]", 0.1, 3, "\"x\"", "k", 1e7)));
    // Tables as the settings screens give them: nesting, empty members,
    // names that need escaping, members in the order they were set, and a
    // text deep inside that is not UTF-8 (the whole value has no JSON form).
    for (const char* t : {R"({"z": [], "a": {}, "m": [[1, 2.5], {"k\"\\": null}], "b": true, "c": false})",
                          R"([{"key": "SLTH", "value": "caf\u00e9 \u0001", "min": -1e-7, "max": 1e21}, "\u0000"])"})
        values.push_back(get_value_t(json_loads(t, JSON_DECODE_ANY | JSON_ALLOW_NUL, nullptr)));
    values.push_back(get_value_t(json_pack("{s: [i, o]}", "x", 1, json_string_nocheck("\xC3("))));
    for (const get_value_t& v : values) EXPECT_EQ(written_text(v), jansson_text(v)) << jansson_text(v);

    test_support::make_sandbox();
    set_num_channels(3);
    store_serial_number("VR2044");
    for (const get_key_t& e : get_key_table()) {
        for (int i = 0; i < (e.match == km::stem ? e.index_count : 1); ++i) {
            // A text may lie in the getter's buffer: compared while it is there.
            char text[kJsonTextSize] = {};
            const get_value_t v = e.get(i, text);
            EXPECT_EQ(written_text(v), jansson_text(v)) << e.key << i;
        }
    }
}

// The usual read request is answered without the JSON parser: the same
// reply, and the same bytes taken off the input, as the parsed request gets;
// any other request is left to the parser.
TEST(JsonGet, PlainRequestsAnswerAsParsedOnes) {
    test_support::make_sandbox();
    set_num_channels(3);
    store_serial_number("VR2044");
    using namespace std::string_literals;
    const struct {
        std::string input;
        bool plain;
    } cases[] = {
        {R"({"requestProps": ["SNCH", "SNUM", "SYSN", "GLAT", "RLA0", "SLP2", "RCBO"], "requestId": "42"})", true},
        {" \n\t\0"s + R"({"requestId":"7","requestProps":[]})", true},
        {"{}", true},
        {R"({ "requestProps" : [ "SNUM" , "SNCH" ] , "requestId" : "" }	)", true},
        {R"({"requestProps": ["SNUM", "SNCH", "SNUM", "XYZ", "", "SLP0", "SLP9", "SLP/", "RTHRWhiteGoodmin", "SCSVX"]})"
         R"({"requestProps": ["SNUM"]})",
         true},
        {R"({"requestId": "0123456789012345678901234567890123456789 ~!"}  )", true},
        {R"({"requestProps": ["SNCH\"x", "SNUM"]})", false},
        {"{\"requestProps\": [\"caf\xC3\xA9\"]}", false},
        {"{\"requestProps\": [\"SN\x7F\"]}", false},
        {R"({"requestProps": ["SNCH"], "requestProps": ["SNUM"]})", false},
        {R"({"requestId": "1", "requestId": "2"})", false},
        {R"({"requestProps": ["SNCH", 5, null]})", false},
        {R"({"requestProps": "SNCH"})", false},
        {R"({"requestId": 7})", false},
        {R"({"xrequestPropsx": ["SNCH"]})", false},
        {R"({"requestProps": ["SNCH",]})", false},
        {R"({"requestProps": ["SNCH"])", false},
        {"{\"requestProps\": [\"SNCH\"]\0}", false},
        {"[1, 2]", false},
        {R"(x{"requestProps": ["SNCH"]})", false},
        {"", false},
    };
    for (size_t size : {kJsonReplySize, size_t{64}}) {
        for (const auto& c : cases) {
            std::vector<char> reply(size, 'x');
            size_t used = 0;
            const int len = lib_get_value_plain(c.input, reply.data(), size, &used);
            EXPECT_EQ(len >= 0, c.plain) << c.input;
            if (len < 0) continue;
            std::string rest = c.input;
            json_t* parsed = nullptr;
            std::string text;
            json_scan_t scan;
            ASSERT_EQ(take_json_value(rest, scan, 65536, &parsed, &text), json_take_t::value) << c.input;
            std::vector<char> expected(size, 'x');
            const int expected_len = lib_get_value_json(parsed, expected.data(), size);
            json_decref(parsed);
            EXPECT_EQ(std::string(reply.data(), static_cast<size_t>(len)),
                      std::string(expected.data(), static_cast<size_t>(expected_len)))
                << c.input;
            EXPECT_EQ(reply[static_cast<size_t>(len)], '\0');
            EXPECT_EQ(used, c.input.size() - rest.size()) << c.input;
        }
    }
}

namespace {

// What the fake setters received.
struct seen_t {
    int index = -1;
    int32_t i = 0;
    double d = 0;
    float f = 0;
    int32_t whole = 0;
    uint32_t u = 0;
    int flag = 0;
    std::string text = "(none)";
    int calls = 0;
    std::vector<std::string> applied;   // "key=value" of INTK and SCA, in order
};
seen_t seen;

constexpr set_key_t kFakeSet[] = {
    {"INTK", km::prefix, 0, false, [](int, const json_t* v, const char* key) { seen.i = json_as_integer(v); ++seen.calls; seen.applied.push_back(std::string(key) + "=" + std::to_string(seen.i)); }},
    {"NUMK", km::prefix, 0, false, [](int, const json_t* v, const char*) { seen.d = json_as_number(v); seen.f = json_as_float(v); ++seen.calls; }},
    {"WHOL", km::prefix, 0, false, [](int, const json_t* v, const char*) { seen.whole = json_as_whole(v); ++seen.calls; }},
    {"SCA", km::stem, 3, false, [](int i, const json_t* v, const char* key) { seen.index = i; seen.u = json_as_unsigned(v); ++seen.calls; seen.applied.push_back(std::string(key) + "=" + std::to_string(seen.u)); }},
    {"FLAG", km::prefix, 0, false, [](int, const json_t* v, const char*) { seen.flag = json_as_flag(v); ++seen.calls; }},
    {"TEXT", km::prefix, 0, false, [](int, const json_t* v, const char*) { const char* t = json_as_text(v); seen.text = t ? t : "(none)"; ++seen.calls; }},
    {"PASS", km::prefix, 0, true, [](int, const json_t* v, const char*) { const char* t = json_as_text(v); seen.text = t ? t : "(none)"; ++seen.calls; }},
    // a setter that refuses every value given to it
    {"RFSD", km::prefix, 0, false, [](int, const json_t*, const char*) { note_value_refused(); ++seen.calls; }},
};

// Applies the text as the set port does: each request framed off it, one
// that does not parse refused whole. Returns 0 when every request was
// taken whole, else -1.
int set_with(const std::string& request) {
    seen = seen_t{};
    std::string pending = request;
    json_scan_t scan;
    int outcome = 0;
    for (;;) {
        json_t* parsed = nullptr;
        std::string text;
        if (take_json_value(pending, scan, 65536, &parsed, &text) == json_take_t::none) break;
        if (set_value_with_table(kFakeSet, text, parsed) != 0) outcome = -1;
        json_decref(parsed);
    }
    return outcome;
}

}  // namespace

TEST(JsonSet, ValueKindsAndWrongTypes) {
    test_support::make_sandbox();
    set_with(R"({"setProps": {"INTK": 5}})");
    EXPECT_EQ(seen.i, 5);
    set_with(R"({"setProps": {"INTK": 2.0}})");
    EXPECT_EQ(seen.i, 0);
    EXPECT_EQ(seen.calls, 1);
    set_with(R"({"setProps": {"INTK": "7"}})");
    EXPECT_EQ(seen.i, 0);
    set_with(R"({"setProps": {"INTK": 10000000000}})");
    EXPECT_EQ(seen.i, INT32_MAX);
    set_with(R"({"setProps": {"INTK": -10000000000}})");
    EXPECT_EQ(seen.i, INT32_MIN);
    set_with(R"({"setProps": {"NUMK": 1e300}})");
    EXPECT_EQ(seen.f, FLT_MAX);
    set_with(R"({"setProps": {"NUMK": 3}})");
    EXPECT_EQ(seen.d, 3.0);
    set_with(R"({"setProps": {"NUMK": [1]}})");
    EXPECT_EQ(seen.d, 0.0);
    set_with(R"({"setProps": {"WHOL": 35.9}})");
    EXPECT_EQ(seen.whole, 35);
    set_with(R"({"setProps": {"WHOL": -1e300}})");
    EXPECT_EQ(seen.whole, INT32_MIN);
    set_with(R"({"setProps": {"SCA0": -3}})");
    EXPECT_EQ(seen.index, 0);
    EXPECT_EQ(seen.u, 0u);
    set_with(R"({"setProps": {"SCA2": 1e300}})");
    EXPECT_EQ(seen.index, 2);
    EXPECT_EQ(seen.u, UINT32_MAX);
    set_with(R"({"setProps": {"FLAG": 7}})");
    EXPECT_EQ(seen.flag, 1);
    set_with(R"({"setProps": {"TEXT": 5}})");
    EXPECT_EQ(seen.text, "(none)");
    EXPECT_EQ(seen.calls, 1);
    set_with(R"({"setProps": {"TEXT": "route 7"}})");
    EXPECT_EQ(seen.text, "route 7");
}

TEST(JsonSet, MembersIndexesAndRefusals) {
    test_support::make_sandbox();
    // Members named so, in order; other members and non-objects ignored.
    EXPECT_EQ(set_with(R"({"xsetPropsx": {"INTK": 3}, "other": {"INTK": 4}})"), 0);
    EXPECT_EQ(seen.i, 3);
    EXPECT_EQ(seen.calls, 1);
    // A value of the wrong kind is taken as 0, and so taken.
    EXPECT_EQ(set_with(R"({"setProps": {"INTK": 2.0, "NUMK": "x"}})"), 0);
    // What a setter refuses is not taken, nor its request, though the
    // members beside it apply.
    EXPECT_EQ(set_with(R"({"setProps": {"INTK": 6, "RFSD": 1}})"), -1);
    EXPECT_EQ(seen.i, 6);
    EXPECT_EQ(set_with(R"({"setProps": {"INTK": 6}})"), 0);
    // A member named so that holds no object is dropped, the rest applied.
    EXPECT_EQ(set_with(R"({"setProps": {"INTK": 8}, "setProps2": 5})"), -1);
    EXPECT_EQ(seen.i, 8);
    for (const char* bad : {R"({"setProps": {"SCA3": 1}})", R"({"setProps": {"SCA9": 1}})", R"({"setProps": {"SCAz": 1}})",
                            R"({"setProps": {"SCA": 1}})", R"({"setProps": {"SCA/": 1}})", R"({"setProps": {"XYZW": 1}})",
                            R"({"setProps": {"TEXT": "two\nlines"}})", "{\"setProps\": {\"TEXT\": \"bell\\u0007\"}}",
                            "not json", R"([{"setProps": {"INTK": 3}}])",
                            // Refused whole: nothing nested in them is applied.
                            R"({"setProps": {"TEXT": "ok", "x": 1,}, "n": {"setProps": {"TEXT": "inner2"}}})",
                            R"({"setProps": {"TEXT": "\ud800"}, "n": {"setProps": {"TEXT": "inner2"}}})",
                            R"({"n": {"setProps": {"TEXT": "inner2"}}, "setProps": {"TEXT": "\ud800"}})"}) {
        EXPECT_EQ(set_with(bad), -1) << bad;
        EXPECT_EQ(seen.calls, 0) << bad;
    }
}

// Every member is applied in turn, as if it came alone, also when several
// keys reach the same setter and index (INTK 1 then INTKX 0 as SCHM 1 then
// SCHMX 0: a halt, then a start).
TEST(JsonSet, EveryMemberIsAppliedInOrder) {
    test_support::make_sandbox();
    const struct {
        const char* request;
        std::vector<std::string> applied;
    } cases[] = {
        {R"({"setProps": {"INTK": 1, "INTKX": 0}})", {"INTK=1", "INTKX=0"}},
        {R"({"setProps": {"INTK0": 1, "INTK1": 2, "INTK": 3}})", {"INTK0=1", "INTK1=2", "INTK=3"}},
        {R"({"setProps": {"INTK7": 4}, "xsetProps": {"INTK8": 5}})", {"INTK7=4", "INTK8=5"}},
        {R"({"setProps": {"SCA1": 1, "SCA1x": 2}})", {"SCA1=1", "SCA1x=2"}},
        {R"({"setProps": {"SCA1": 1, "SCA2": 2}})", {"SCA1=1", "SCA2=2"}},
        // A name given twice: the parser keeps one member, the last value.
        {R"({"setProps": {"INTK": 6, "SCA0": 1, "INTK": 7}})", {"INTK=7", "SCA0=1"}},
    };
    for (const auto& c : cases) {
        set_with(c.request);
        EXPECT_EQ(seen.applied, c.applied) << c.request;
        EXPECT_EQ(seen.calls, static_cast<int>(c.applied.size())) << c.request;
    }
}

TEST(JsonSet, EveryRequestIsLoggedOnOneLineWithSecretsMasked) {
    std::string box = test_support::make_sandbox();
    set_with("{\"setProps\":\n {\"PASS\": \"hunter2\", \"INTK\": 1}}");
    EXPECT_EQ(seen.text, "hunter2");
    set_with("{\"setProps\": {\"SCA9\": 1}}");
    set_with("{\"setProps\": {\"INTK\": 1},\n\"x\": \"2026-01-01 00:00:00 forged line\"}");
    set_with(R"({"setProps": {"TEXT": "a\nb"}})");
    test_support::flush_log();
    std::string log = test_support::read_file(box + "/home/debian/templogfile");
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_NE(log.find(R"({"setProps":{"PASS":"****","INTK":1}})"), std::string::npos) << log;
    EXPECT_NE(log.find(R"( {"setProps": {"INTK": 1},\n"x": "2026-01-01 00:00:00 forged line"})"), std::string::npos) << log;
    EXPECT_NE(log.find("lib_set_value() SCA9: index out of range, ignored"), std::string::npos) << log;
    EXPECT_NE(log.find("lib_set_value() TEXT: text with a control character refused"), std::string::npos) << log;
    EXPECT_EQ(log.find("\n2026-01-01 00:00:00 forged line"), std::string::npos) << log;
}

TEST(JsonSet, DaemonKeysReachTheirOwners) {
    std::string box = test_support::make_sandbox();
    mkdir((box + "/home/debian/config_files").c_str(), 0700);
    set_num_channels(1);
    set_plotted_data_channel(0);
    const struct {
        const char* request;
        int channels;
        int plot_channel;
    } cases[] = {
        {R"({"setProps": {"SNCH": 3}, "other": 1})", 3, 0},
        {R"({"setProps": {"SNCH": 7}})", 3, 0},
        {R"({"setProps": {"SNCH": 2.0}})", 1, 0},   // a real gives 0, which the owner clamps to 1
        {R"({"setProps": {"SNCH": 2, "RPDC": 5}})", 2, 2},
        {R"({"setProps": {"RPDC": 1}})", 2, 1},
        {R"({"setProps": {"RPDC": 1.0}})", 2, 0},
        {R"({"setProps": {"RPDC": -1}})", 2, 2},
    };
    for (const auto& c : cases) {
        lib_set_value(c.request);
        EXPECT_EQ(get_num_channels(), static_cast<uint32_t>(c.channels)) << c.request;
        EXPECT_EQ(get_plotted_data_channel(), c.plot_channel) << c.request;
    }
    EXPECT_EQ(test_support::read_file(box + "/home/debian/config_files/hardware_settings.txt"), "SNCH 2\n");

    store_serial_number("VR1000");
    lib_set_value(R"({"setProps": {"SYSN": 5}})");
    EXPECT_STREQ(get_serial_number(), "VR1000");
    lib_set_value(R"({"setProps": {"SYSN": "VR2044"}})");
    EXPECT_STREQ(get_serial_number(), "VR2044");

    lib_set_value(R"({"setProps": {"SSHT": 1}})");
    EXPECT_EQ(test_support::read_file(box + "/sim/commands.log").find("systemctl"), std::string::npos);
    json_t* req = json_pack("{s:{s:f}}", "setProps", "SSHT", static_cast<double>(system_reboot_confirmation()));
    char* text = json_dumps(req, JSON_REAL_PRECISION(9));
    lib_set_value(text);
    free(text);
    json_decref(req);
    EXPECT_NE(test_support::read_file(box + "/sim/commands.log").find("systemctl restart vantorel.service"), std::string::npos);
}

// Whether a write is taken whole, as the set port tells its client: a value
// that an owner refuses, or a text key given no text, is not taken; a value
// of another kind for a number key is taken as 0, and the language takes no
// text as "none asked for".
TEST(JsonSet, WhatAnOwnerRefusesIsNotTaken) {
    std::string box = test_support::make_sandbox();
    mkdir((box + "/home/debian/config_files").c_str(), 0700);
    const std::string long_text(300, 'a');
    const struct {
        std::string props;
        int outcome;
    } cases[] = {
        // (the values the other tests of this process start from)
        {R"("SNCH": "x", "SLTH": [1])", 0},
        {R"("SLAN": "de-DE", "SYSN": "VR1000", "SDUD": ",", "RDSC": "Default_Route", "RDSF": "File_Name")", 0},
        {R"("SLAN": 5, "GSTR": 0)", 0},
        {R"("RTHRWhiteGoodmin": "80", "RTHRYellow1Marginalred": "255")", 0},
        // text keys given no text
        {R"("SYSN": 5)", -1}, {R"("SFWU": 5)", -1}, {R"("GSFN": 5)", -1}, {R"("RTHRWhiteGoodmin": 80)", -1},
        {R"("ACL0": 5)", -1}, {R"("RDSC": 5)", -1}, {R"("RDSF": 5)", -1}, {R"("SDUD": 5)", -1}, {R"("SKIL": 5)", -1},
        // values their owners refuse
        {R"("SYSN": "")", -1}, {R"("SYSN": "VR{1}")", -1}, {R"("SLAN": "../x")", -1}, {R"("SFWU": "a/b")", -1},
        {R"("GSFN": "a/b.ubx")", -1}, {R"("GSTR": 1e300)", -1}, {R"("SDUD": "x")", -1}, {R"("SKIL": "a b")", -1},
        {R"("RDSC": ")" + long_text + "\"", -1}, {R"("RDSF": "a/b")", -1}, {R"("ACL0": "")", -1},
        {R"("RTHRWhiteGoodmin": "nan")", -1}, {R"("RTHRBlueGoodmin": "80")", -1}, {R"("RTHRWhiteGoodhue": "8")", -1},
    };
    for (const auto& c : cases) {
        const std::string text = R"({"setProps": {)" + c.props + "}}";
        json_t* request = json_loads(text.c_str(), 0, nullptr);
        ASSERT_NE(request, nullptr) << text;
        EXPECT_EQ(lib_set_value_json(text, request), c.outcome) << text;
        json_decref(request);
    }
    // During the stop a request that asks for an action is refused whole
    // before its members apply; a member that meets the stop as it applies
    // is refused by its owner all the same.
    shutdown_firmware_update();
    shutdown_calibration();
    for (void (*asks)() : {+[] { request_firmware_update("fw"); }, +[] { initialize_calibration(1); },
                           +[] { request_flatness(2, 1); }}) {
        take_value_refused();
        asks();
        EXPECT_TRUE(take_value_refused());
    }
    resume_firmware_updates();
    calibration_clear_stop_for_test();
    test_support::flush_log();   // its lines into this test's sandbox
}

namespace {

json_t* answers_of(const std::string& request) {
    json_t* j = json_loads(get(request).c_str(), 0, nullptr);
    json_t* a = json_incref(json_object_get(j, "responseProps"));
    json_decref(j);
    return a;
}

}  // namespace

TEST(JsonKeys, MeasurementSettingsThresholdsAndColour) {
    std::string box = test_support::make_sandbox();
    mkdir((box + "/home/debian/config_files").c_str(), 0700);
    set_num_channels(3);
    read_retro_settings();

    EXPECT_EQ(get(R"({"requestProps": ["RPML", "RMIS", "SCA0", "SCL2", "SCSV", "STHS", "SUNT", "RCM0", "RCM1", "RPFC"]})"),
              R"({"responseProps": {"RPML": 1500.0, "RMIS": 0.05, "SCA0": 140, "SCL2": 1.0, "SCSV": 1.0, "STHS": 300, )"
              R"("SUNT": 0, "RCM0": 1.0, "RCM1": 0.0, "RPFC": 0}})");
    json_t* a = answers_of(R"({"requestProps": ["RCBO", "RTHRWhiteGoodmin", "RLCI", "SCDT"]})");
    EXPECT_EQ(json_array_size(json_object_get(a, "RCBO")), 40u);
    EXPECT_EQ(json_array_size(json_object_get(a, "RTHR")), 2u);
    EXPECT_EQ(json_object_get(a, "RTHRWhiteGoodmin"), nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(a, "RLCI")), "NA");
    EXPECT_TRUE(json_is_string(json_object_get(a, "SCDT")));
    json_decref(a);

    // Stored settings reach their file; English units convert stripe widths.
    lib_set_value(R"({"setProps": {"SUNT": 1, "RMIS": 2, "SCA0": -3, "SCA1": 1e300, "SCA9": 7, "RCM4": 2.5}})");
    EXPECT_EQ(get(R"({"requestProps": ["SUNT", "RMIS", "SCA0", "SCA1", "RCM4"]})"),
              R"({"responseProps": {"SUNT": 1, "RMIS": 2.000001, "SCA0": 0, "SCA1": 200, "RCM4": 2.5}})");
    std::string file = test_support::read_file(box + "/home/debian/config_files/retro_settings.txt");
    EXPECT_NE(file.find("SUNT 1"), std::string::npos);
    EXPECT_NE(file.find("SCA0 0"), std::string::npos);

    // Threshold keys: a text value sets the component; any other value
    // changes nothing (the file is rewritten all the same).
    auto yellow_good_red = [] {
        json_t* t = answers_of(R"({"requestProps": ["RTHR"]})");
        json_t* good = json_array_get(json_object_get(json_array_get(json_object_get(t, "RTHR"), 1), "children"), 0);
        json_int_t red = json_integer_value(json_object_get(good, "red"));
        json_decref(t);
        return red;
    };
    lib_set_value(R"({"setProps": {"RTHRYellowGoodred": "300"}})");
    EXPECT_EQ(yellow_good_red(), 300);
    lib_set_value(R"({"setProps": {"RTHRYellowGoodred": 20}})");
    EXPECT_EQ(yellow_good_red(), 300);
    EXPECT_NE(test_support::read_file(box + "/home/debian/config_files/retro_settings.txt").find("RTHRYellowGoodred 300"),
              std::string::npos);
    // RCM, RDSx and RCCO keys are never threshold keys, whatever they hold.
    lib_set_value(R"({"setProps": {"RCM8RTHRYellowGoodred": 9}})");
    EXPECT_EQ(get(R"({"requestProps": ["RCM8"]})"), R"({"responseProps": {"RCM8": 9.0}})");
    set_num_channels(1);
}

TEST(JsonKeys, SystemMessagesLabelsAndLanguage) {
    std::string box = test_support::make_sandbox();
    lang_Init();
    lang_ReadDirectory();
    set_sys_message("Mono Vantorel OK", SYS_MSG_INFO);
    set_sys_message("No USB Memory Found", SYS_MSG_WARNING);

    json_t* a = answers_of(R"({"requestProps": ["SMSG", "SGUL", "SGEL"]})");
    json_t* msgs = json_object_get(a, "SMSG");
    ASSERT_EQ(json_array_size(msgs), 10u);
    for (size_t i = 0; i < 10; ++i) {
        char key[8];
        snprintf(key, sizeof key, "MSG%02zu", i);
        EXPECT_STREQ(json_string_value(json_object_get(json_array_get(msgs, i), "key")), key);
    }
    std::string newest = json_string_value(json_object_get(json_array_get(msgs, 0), "value"));
    EXPECT_NE(newest.find(" No USB Memory Found"), std::string::npos) << newest;
    EXPECT_EQ(json_integer_value(json_object_get(json_array_get(msgs, 0), "type")), SYS_MSG_WARNING);

    // Label arrays: the common labels first, then the map's, in file order.
    auto common = lang_GetLabels(LANG_COMMON_LABELS);
    auto user = lang_GetLabels(LANG_USER_LABELS);
    ASSERT_TRUE(common && user && !common->entries.empty() && !user->entries.empty());
    json_t* sgul = json_object_get(a, "SGUL");
    ASSERT_EQ(json_array_size(sgul), common->entries.size() + user->entries.size());
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(sgul, 0), "key")), common->entries[0].key);
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(sgul, common->entries.size()), "key")),
                 user->entries[0].key);
    auto engr = lang_GetLabels(LANG_ENGR_LABELS);
    EXPECT_EQ(json_array_size(json_object_get(a, "SGEL")), common->entries.size() + (engr ? engr->entries.size() : 0));
    json_decref(a);

    // A language request is a plain name; a value that is no text clears it.
    lib_set_value(R"({"setProps": {"SLAN": "de-DE"}})");
    EXPECT_EQ(lang_GetRequestedFilename(), "de-DE.csv");
    lib_set_value(R"({"setProps": {"SLAN": 5}})");
    EXPECT_EQ(lang_GetRequestedFilename(), "");
    lib_set_value(R"({"setProps": {"SLAN": "../de-DE"}})");
    EXPECT_EQ(lang_GetRequestedFilename(), "");
    // A firmware package is a text; any other value starts nothing.
    lib_set_value(R"({"setProps": {"SFWU": 5}})");
    test_support::flush_log();
    EXPECT_EQ(test_support::read_file(box + "/home/debian/templogfile").find("Firmware Update"), std::string::npos);
}

TEST(JsonKeys, RecordingSettingsAndRoadConditions) {
    std::string box = test_support::make_sandbox();
    mkdir((box + "/home/debian/config_files").c_str(), 0700);
    read_data_recording_settings();
    read_road_condition_labels();

    lib_set_value(R"({"setProps": {"RDSI": 25, "RDST": -1, "SDMX": 3, "RDSF": "Route_7", "ACM2": 1, "ACL1": "Wet"}})");
    EXPECT_EQ(get(R"({"requestProps": ["RDSI", "RDST", "SDMX", "RDSF", "ACM2", "ACL1", "ACMz", "AST6"]})"),
              R"({"responseProps": {"RDSI": "10.000", "RDST": 1000000, "SDMX": 8, "RDSF": "Route_7", "ACM2": 1, "ACL1": "Wet"}})");
    // A file description is a plain name; a value that is no text changes nothing.
    lib_set_value(R"({"setProps": {"RDSF": "../x"}})");
    lib_set_value(R"({"setProps": {"RDSF": 5, "SKIL": 7}})");
    EXPECT_EQ(get(R"({"requestProps": ["RDSF"]})"), R"({"responseProps": {"RDSF": "Route_7"}})");
}

TEST(JsonKeys, PositioningValues) {
    test_support::make_sandbox();
    lib_set_value(R"({"setProps": {"GDIR": -1, "GOFF": 20}})");
    EXPECT_EQ(get(R"({"requestProps": ["GDIR", "GOFF"]})"), R"({"responseProps": {"GDIR": 4294967295, "GOFF": 12}})");
    lib_set_value(R"({"setProps": {"GDIR": 1, "GOFF": 0}})");
    json_t* a = answers_of(R"({"requestProps": ["GLAT", "GFIX", "GFNM", "GODO", "GSTR"]})");
    EXPECT_TRUE(json_is_string(json_object_get(a, "GLAT")));
    EXPECT_TRUE(json_is_integer(json_object_get(a, "GFNM")));
    EXPECT_TRUE(json_is_real(json_object_get(a, "GSTR")));
    EXPECT_EQ(json_object_size(a), 5u);
    json_decref(a);
    // The odometer's start reads back as it was set, to the metre up to its
    // limit; a value of seven digits or fewer as any other number.
    for (const char* km : {"0.0", "1.5", "-0.25", "0.0001234", "16776.9", "12345.678", "9007199254000.0",
                           "-9007199254740.5"}) {
        lib_set_value((std::string(R"({"setProps": {"GSTR": )") + km + "}}").c_str());
        EXPECT_EQ(get(R"({"requestProps": ["GSTR"]})"), std::string(R"({"responseProps": {"GSTR": )") + km + "}}");
    }
}
