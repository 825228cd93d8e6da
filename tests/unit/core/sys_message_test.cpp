// The ring of ten system messages.
#include <gtest/gtest.h>

#include <jansson.h>
#include <regex>
#include <thread>
#include <vector>

#include "core/language.h"
#include "core/sys_message.h"
#include "core_test_util.h"
#include "test_support.h"

using core_test::log_text;
using core_test::fresh_sandbox;
using core_test::sys_message;

TEST(SysMessage, TwelveMessagesKeepTheNewestTenByAge) {
    fresh_sandbox();
    lang_Init();
    // Twelve messages go into a ring of ten, so the two oldest are overwritten; priorities cycle
    // 1, 2, 0.
    for (int i = 1; i <= 12; ++i) set_sys_message(("message " + std::to_string(i)).c_str(), i % 3);
    // Each text is a 19-character date and time, a blank, and then the message.
    std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d message (\d+)$)");
    for (int age = 0; age < 10; ++age) {
        std::smatch m;
        std::string text = sys_message(age);
        ASSERT_TRUE(std::regex_match(text, m, stamped)) << text;
        // Age 0 is the newest, so age n holds message 12 - n.
        EXPECT_EQ(std::stoi(m[1]), 12 - age);
        EXPECT_EQ(get_sys_message_priority(age), (12 - age) % 3);
    }
    // Ages outside the ring read nothing and never leave it.
    for (int age : {-1, 10, 1000}) {
        // Out-of-range ages give an empty text and priority 0.
        EXPECT_EQ(sys_message(age), "");
        EXPECT_EQ(get_sys_message_priority(age), 0);
    }
    char small[5];
    // A five-byte buffer gets the first four characters and its terminator.
    get_sys_message(small, sizeof small, 0);
    EXPECT_EQ(std::string(small), sys_message(0).substr(0, 4));
}

TEST(SysMessage, LogKeepsTheWholeTextAndTheSlotCutsItTo255) {
    std::string box = fresh_sandbox();
    lang_Init();
    std::string text(300, 'x');
    set_sys_message(text.c_str(), SYS_MSG_ERROR);
    // The slot keeps 255 characters, stamp included, while the log line carries all 300.
    EXPECT_EQ(sys_message(0).size(), 255u);
    // SYS_MSG_ERROR reads back as priority 2.
    EXPECT_EQ(get_sys_message_priority(0), 2);
    EXPECT_NE(log_text(box).find("System Message Error Issued: " + text + "\n"), std::string::npos);
}

// A translation that does not fit its slot is cut on a character boundary,
// so the JSON reply still carries it (a broken sequence would empty it).
TEST(SysMessage, LongTranslationIsCutOnAWholeCharacter) {
    std::string box = fresh_sandbox();
    lang_Init();
    std::string german;
    for (int i = 0; i < 120; ++i) german += "\xC3\xA4";   // 240 bytes of "ä"
    test_support::write_file(box + "/home/debian/language/xx-XX.csv", "\"Long message\",\"" + german + "\"\n");
    lang_ReadDirectory();
    ASSERT_EQ(lang_SetRequestedLanguage("xx-XX", "test"), 0);
    lang_ReadRequestedLanguage();
    // The message is stored already translated, so the lang_Init below does not change it.
    set_sys_message("Long message", SYS_MSG_INFO);
    lang_Init();
    // After the 20-byte stamp, 255 - 20 leaves 235 bytes, an odd number, so the last two-byte
    // character would be split. 117 whole characters make 234 bytes, 254 in all.
    const std::string text = sys_message(0);
    EXPECT_EQ(text.size(), 254u) << "20 bytes of stamp and 117 whole characters";
    EXPECT_TRUE(text.ends_with("\xC3\xA4"));
    // json_string returns null for text that is not valid UTF-8.
    json_t* j = json_string(text.c_str());
    EXPECT_NE(j, nullptr) << "valid UTF-8";
    json_decref(j);
}

TEST(SysMessage, StoredTranslatedAndUnchangedByALaterLanguage) {
    std::string box = fresh_sandbox();
    lang_Init();
    lang_ReadDirectory();
    ASSERT_EQ(lang_SetRequestedLanguage("de-DE", "test"), 0);
    ASSERT_EQ(lang_IsNewLanguageRequested(), 1);
    lang_ReadRequestedLanguage();
    set_sys_message("No USB Memory Found", SYS_MSG_WARNING);
    set_sys_message("USB drive found", SYS_MSG_INFO);
    lang_Init();   // back to English
    EXPECT_TRUE(sys_message(1).ends_with(" Kein USB-Speicher gefunden")) << sys_message(1);
    EXPECT_TRUE(sys_message(0).ends_with(" USB-Laufwerk gefunden")) << sys_message(0);
    std::string log = log_text(box);
    // The log line carries the translated text as well.
    EXPECT_NE(log.find("System Message Warning Issued: Kein USB-Speicher gefunden"), std::string::npos);
    EXPECT_NE(log.find("System Message Information Issued: USB-Laufwerk gefunden"), std::string::npos);
}

// Writers and readers at once: a slot is never read half-written and its
// priority always belongs to its text.
TEST(SysMessage, ConcurrentWritersAndReadersSeeWholeMessages) {
    fresh_sandbox();
    lang_Init();
    // Messages of earlier tests in this process leave the ring first.
    for (int age = 0; age < 10; ++age) set_sys_message(("priority 0 " + std::string(200, 'a')).c_str(), 0);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> writers;
    for (int p = 0; p < 3; ++p) {
        writers.emplace_back([p] {
            // Each writer's text is "priority ", its digit, a blank and 200 copies of its own
            // letter: 211 characters, which fit a slot along with the stamp.
            std::string text = "priority " + std::to_string(p) + " " + std::string(200, static_cast<char>('a' + p));
            for (int i = 0; i < 150; ++i) set_sys_message(text.c_str(), p);
        });
    }
    std::thread reader([&] {
        while (!done.load()) {
            for (int age = 0; age < 10; ++age) {
                char buf[256];
                // 256 bytes hold a whole 255-character slot and its terminator.
                get_sys_message(buf, sizeof buf, age);
                std::string s = buf;
                if (s.empty()) continue;
                size_t at = s.find("priority ");
                // A whole message ends exactly 211 characters after the start of "priority ": 9
                // for that word, the digit, a blank and 200 letters.
                if (at == std::string::npos || s.size() != at + 11 + 200) {
                    ++bad;
                    continue;
                }
                // The digit sets the letter that every filler character must be, so a mix of two
                // writers' texts fails here.
                char fill = static_cast<char>('a' + (s[at + 9] - '0'));
                if (s.find_first_not_of(fill, at + 11) != std::string::npos) ++bad;
            }
        }
    });
    // The reader stops only after all writers have finished, so it also checks the final ring.
    for (auto& w : writers) w.join();
    done.store(true);
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}
