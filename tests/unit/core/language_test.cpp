// Label and language files, the language handshake and translation.
#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <set>
#include <thread>
#include <vector>

#include "core/language.h"
#include "core_test_util.h"

using core_test::log_text;
using core_test::fresh_sandbox;
using test_support::write_file;

namespace {

// Language files live in this folder inside the sandbox; the trailing slash lets a file name be
// appended directly.
std::string lang_dir(const std::string& box) { return box + "/home/debian/language/"; }

// Loads a language the way the daemon does: request, check, read.
void load_language(const char* name) {
    // The directory is read first because a request reports nothing new while no language file is
    // listed, as RequestWaitsForALanguageFile shows. An ASSERT failing here returns from this
    // helper only, so the calling test goes on.
    lang_ReadDirectory();
    ASSERT_EQ(lang_SetRequestedLanguage(name, "test"), 0);
    ASSERT_EQ(lang_IsNewLanguageRequested(), 1);
    lang_ReadRequestedLanguage();
}

}  // namespace

TEST(Language, MapReadParsesPairsAndSkipsWhatIsNoPair) {
    std::string box = fresh_sandbox();
    std::string key511(511, 'K');
    std::string key512(512, 'L');
    // Each line tests one parsing rule: a CRLF ending, a value with no closing quote (kept with
    // its newline), a first character that is no quote but is skipped as one, text after the
    // value's closing quote, an empty line, two lines of a single field, and keys of 512 and 511
    // characters.
    write_file(lang_dir(box) + "parse.csv",
               "\"k1\",\"v1\"\r\n"
               "\"k2\",\"v2 no closing quote\n"
               "Xk3\",\"v3\" ignored rest\n"
               "\n"
               "\"a\"\n"
               "\"no separator here at all\"\n"
               "\"" + key512 + "\",\"too long\"\n"
               "\"" + key511 + "\",\"longest key\"\n"
               "\"%d items\",\"%d Stueck\"\n");
    lang_map_t map;
    lang_MapRead(&map, "parse.csv");
    struct {
        const char* key;
        const char* value;
    } expected[] = {{"k1", "v1"}, {"k2", "v2 no closing quote\n"}, {"k3", "v3"}, {key511.c_str(), "longest key"},
                    {"%d items", "%d Stueck"}};
    // Five pairs survive, in file order, and the count must agree with the vector's size.
    ASSERT_EQ(map.count, 5);
    ASSERT_EQ(map.entries.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_STREQ(map.entries[i].key, expected[i].key) << i;
        EXPECT_STREQ(map.entries[i].value, expected[i].value) << i;
    }
    EXPECT_STREQ(map.filename, "parse.csv");
    // The refusal names line[3] although the long key is on the seventh line of the file; three is
    // the number of pairs taken before it.
    EXPECT_NE(log_text(box).find("lang_MapRead(parse.csv): line[3] exceeded max keylength with 512 chars"),
              std::string::npos);

    // The same map is read again: a missing file leaves it empty with an empty filename, and the
    // log shows the full path while filename held only the name given.
    lang_MapRead(&map, "missing.csv");
    EXPECT_EQ(map.count, 0);
    EXPECT_TRUE(map.entries.empty());
    EXPECT_STREQ(map.filename, "");
    EXPECT_NE(log_text(box).find("lang_MapRead(/home/debian/language/missing.csv): file not found."),
              std::string::npos);
}

TEST(Language, HandshakeLoadsTranslatesExactlyAndKeepsSameRequestPending) {
    std::string box = fresh_sandbox();
    lang_Init();
    write_file(lang_dir(box) + "xx.csv", "\"Data Recording Started\",\"Datenaufzeichnung gestartet\"\n");
    load_language("xx");
    EXPECT_EQ(lang_GetCurrentLanguage(), "xx");
    EXPECT_EQ(lang_GetRequestedFilename(), "");
    // Lookup is exact, so case and a trailing blank both make a miss. A miss returns the English
    // text unchanged, and a null text reads as "NULL".
    EXPECT_EQ(lang_translate("Data Recording Started"), "Datenaufzeichnung gestartet");
    EXPECT_EQ(lang_translate("data recording started"), "data recording started");
    EXPECT_EQ(lang_translate("Data Recording Started "), "Data Recording Started ");
    EXPECT_EQ(lang_translate(nullptr), "NULL");

    // The loaded language again: nothing to do, the request stays pending.
    ASSERT_EQ(lang_SetRequestedLanguage("xx", "test"), 0);
    EXPECT_EQ(lang_IsNewLanguageRequested(), 0);
    EXPECT_EQ(lang_GetRequestedFilename(), "xx.csv");
    lang_SetRequestedLanguage(nullptr, "test");
    EXPECT_EQ(lang_GetRequestedFilename(), "");

    // A language whose file is missing leaves every text English.
    ASSERT_EQ(lang_SetRequestedLanguage("zz", "test"), 0);
    ASSERT_EQ(lang_IsNewLanguageRequested(), 1);
    lang_ReadRequestedLanguage();
    EXPECT_EQ(lang_GetCurrentLanguage(), "");
    EXPECT_EQ(lang_translate("Data Recording Started"), "Data Recording Started");
}

// With no language file listed, the request is held rather than refused. It reports 1 only once a
// file exists and the directory has been read again.
TEST(Language, RequestWaitsForALanguageFile) {
    std::string box = fresh_sandbox();
    lang_Init();
    // Every file the sandbox ships, labels and languages alike, is removed so the directory count
    // starts at 0.
    for (const char* f : {"CommonLabels.ini", "HomeLabels.ini", "UserLabels.ini", "StatusLabels.ini", "EngrLabels.ini",
                          "en-US.csv", "de-DE.csv"})
        unlink((lang_dir(box) + f).c_str());
    lang_ReadDirectory();
    ASSERT_EQ(lang_GetCount(), 0);
    ASSERT_EQ(lang_SetRequestedLanguage("de-DE", "test"), 0);
    EXPECT_EQ(lang_IsNewLanguageRequested(), 0);
    write_file(lang_dir(box) + "de-DE.csv", "\"Yes\",\"Ja\"\n");
    lang_ReadDirectory();
    EXPECT_EQ(lang_IsNewLanguageRequested(), 1);
}

// enable_translation acts per thread: turning it off on a second thread leaves the main thread
// translating.
TEST(Language, TranslationSwitchActsOnTheCallingThreadOnly) {
    std::string box = fresh_sandbox();
    lang_Init();
    write_file(lang_dir(box) + "xx.csv", "\"Stop\",\"Halt\"\n");
    load_language("xx");
    std::string other;
    std::thread t([&] {
        enable_translation(0);
        other = lang_translate("Stop");
        enable_translation(1);
    });
    t.join();
    EXPECT_EQ(other, "Stop");
    EXPECT_EQ(lang_translate("Stop"), "Halt");
    enable_translation(0);
    EXPECT_EQ(lang_translate("Stop"), "Stop");
    // Translation is switched back on because the main thread's setting would otherwise carry into
    // later tests run in the same process.
    enable_translation(1);
}

TEST(Language, DirectoryListsEveryCsvNameAndCutsAtCsv) {
    std::string box = fresh_sandbox();
    std::string dir = lang_dir(box);
    // The folder is emptied of every entry not starting with a dot, so only the three files
    // written below can be listed.
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') unlink((dir + e->d_name).c_str());
    closedir(d);
    write_file(dir + "fr-FR.csv", "\"Yes\",\"Oui\"\n");
    write_file(dir + "fr-FR.csv.bak", "\"Yes\",\"Oui\"\n");
    write_file(dir + "notes.txt", "not a language\n");
    lang_ReadDirectory();
    // Both fr-FR.csv and fr-FR.csv.bak count, each named by the text before ".csv"; notes.txt does
    // not count.
    ASSERT_EQ(lang_GetCount(), 2);
    EXPECT_EQ(lang_GetLanguage(0), std::optional<std::string>("fr-FR"));
    EXPECT_EQ(lang_GetLanguage(1), std::optional<std::string>("fr-FR"));
    // An index equal to the count, or below zero, gives no name.
    EXPECT_EQ(lang_GetLanguage(lang_GetCount()), std::nullopt);
    EXPECT_EQ(lang_GetLanguage(-1), std::nullopt);
    EXPECT_EQ(getLanguagenameFromFilename("de-DE.csv.old"), std::optional<std::string>("de-DE"));
    EXPECT_EQ(getLanguagenameFromFilename(nullptr), std::nullopt);
}

// The second argument names the caller in the log line of a refusal.
TEST(Language, RequestedNameMustBeAPlainFileName) {
    std::string box = fresh_sandbox();
    ASSERT_EQ(lang_SetRequestedLanguage("de-DE", "test"), 0);
    // Path separators, "..", blanks and control characters are refused, and so is any name of 252
    // characters or more, while 251 are accepted below. Each refusal returns -1 and leaves the
    // earlier request, de-DE.csv, in place.
    const std::string refused[] = {"../USB_Storage/x", "a/b", "..", "with blank", "tab\tname", "line\nbreak",
                                   std::string(252, 'n'), std::string(2000, 'n')};
    for (const std::string& name : refused) {
        EXPECT_EQ(lang_SetRequestedLanguage(name.c_str(), "lib_set_value()"), -1) << name;
        EXPECT_EQ(lang_GetRequestedFilename(), "de-DE.csv") << name;
    }
    EXPECT_EQ(lang_SetRequestedLanguage(std::string(251, 'n').c_str(), "test"), 0);
    EXPECT_NE(log_text(box).find("lib_set_value()::lang_SetRequestedLanguage(): refused"), std::string::npos);
    // The request is cleared so that none carries into later tests.
    lang_SetRequestedLanguage(nullptr, "test");
}

TEST(Language, TranslatedFormatKeepsTheEnglishConversions) {
    std::string box = fresh_sandbox();
    lang_Init();
    write_file(lang_dir(box) + "xx.csv",
               "\"Channel %d calibrate FAIL, no data.\",\"Kanal %d Kalibrierung FEHLER, keine Daten.\"\n"
               "\"Error Opening %s for Reading\",\"Fehler %s %s\"\n"
               "\"Scanner %u Amplitude OK\",\"Scanner %n\"\n"
               "\"Error, cal factor=%f\",\"Fehler, Faktor=%.3e, 100%%\"\n");
    load_language("xx");
    // lang_translate_format keeps a translation only when its conversions match the key's. "%s %s"
    // has one %s too many and %n differs from %u, so both fall back to English, while %f against
    // %.3e is accepted.
    EXPECT_EQ(lang_translate_format("Channel %d calibrate FAIL, no data."), "Kanal %d Kalibrierung FEHLER, keine Daten.");
    EXPECT_EQ(lang_translate_format("Error Opening %s for Reading"), "Error Opening %s for Reading");
    EXPECT_EQ(lang_translate_format("Scanner %u Amplitude OK"), "Scanner %u Amplitude OK");
    EXPECT_EQ(lang_translate_format("Error, cal factor=%f"), "Fehler, Faktor=%.3e, 100%%");
    // The plain translation is still there for texts that are no format.
    EXPECT_EQ(lang_translate("Error Opening %s for Reading"), "Fehler %s %s");

    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"%d of %s", "%i von %s", true},     {"%d of %s", "%s von %d", false}, {"%5.1f MB", "%.2f MB", true},
        {"%u", "%lu", false},                {"%*d", "%d", false},             {"100%%", "100 %%", true},
        {"%s", "%1$s", false},               {"%d", "%", false},               {"no conversions", "keine", true},
    };
    // Conversions must agree in number and order. The letter may differ within a kind (%d and %i),
    // width and precision are ignored, and %% counts as none. A length modifier, a * width, a
    // positional $ or a lone % makes the pair differ.
    for (const auto& c : cases) EXPECT_EQ(lang_same_conversions(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(Language, ShippedFilesLoadAndKeepTheirConversions) {
    std::string box = fresh_sandbox();
    lang_Init();
    // The loop relies on the label sets being numbered contiguously from common to engineering
    // labels, and each set must load at least one entry.
    for (int which = LANG_COMMON_LABELS; which <= LANG_ENGR_LABELS; ++which)
        EXPECT_GT(lang_GetLabels(static_cast<lang_label_set_t>(which))->count, 0) << which;
    EXPECT_EQ(lang_GetLabels(LANG_HOME_LABELS)->filename, std::string("HomeLabels.ini"));
    lang_ReadDirectory();
    std::set<std::string> names;
    for (int i = 0; i < lang_GetCount(); ++i) names.insert(*lang_GetLanguage(i));
    ASSERT_TRUE(names.count("en-US"));
    ASSERT_TRUE(names.count("de-DE"));
    for (const char* file : {"en-US.csv", "de-DE.csv"}) {
        lang_map_t map;
        lang_MapRead(&map, file);
        ASSERT_GT(map.count, 10) << file;
        // Every shipped pair must pass the conversion check that lang_translate_format relies on.
        for (const lang_entry_t& e : map.entries)
            EXPECT_TRUE(lang_same_conversions(e.key, e.value)) << file << ": " << e.key << " -> " << e.value;
    }
    load_language("de-DE");
    EXPECT_EQ(lang_translate("No USB Memory Found"), "Kein USB-Speicher gefunden");
}

// Translations keep running while the language is replaced and closed: no
// reader may see a freed map (the sanitizer build checks this).
TEST(Language, TranslationDuringReloadsAndCloseReadsNoFreedMap) {
    std::string box = fresh_sandbox();
    lang_Init();
    write_file(lang_dir(box) + "aa.csv", "\"Stop\",\"Halt\"\n\"Start\",\"Los\"\n");
    write_file(lang_dir(box) + "bb.csv", "\"Stop\",\"Arret\"\n\"Start\",\"Depart\"\n");
    lang_ReadDirectory();
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            // "Stop" is valid too, because after lang_Init no language is current and texts stay
            // English.
            const std::set<std::string> valid = {"Stop", "Halt", "Arret"};
            while (!done.load()) {
                if (!valid.count(lang_translate("Stop"))) ++bad;
                // labels is held for the whole walk over its entries while lang_Init may replace
                // the label maps; an empty key counts as a torn or freed entry.
                auto labels = lang_GetLabels(LANG_COMMON_LABELS);
                for (const lang_entry_t& e : labels->entries)
                    if (e.key[0] == '\0') ++bad;
                lang_GetCurrentLanguage();
                lang_GetLanguage(0);
            }
        });
    }
    // Odd rounds ask for aa and even ones for bb, so each round is a real switch. The directory is
    // reread every tenth round and everything is reset by lang_Init every 25th.
    for (int i = 0; i < 100; ++i) {
        lang_SetRequestedLanguage(i % 2 ? "aa" : "bb", "test");
        if (lang_IsNewLanguageRequested()) lang_ReadRequestedLanguage();
        if (i % 10 == 0) lang_ReadDirectory();
        if (i % 25 == 0) lang_Init();
    }
    lang_Close();
    done.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    // The loaded language stays in force after the close.
    EXPECT_EQ(lang_translate("Stop"), "Halt");
    EXPECT_EQ(lang_GetCount(), 0);
}
