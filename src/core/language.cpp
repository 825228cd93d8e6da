#include "core/language.h"

namespace {
thread_local int translation_on = 1;
}  // namespace

// No language file is loaded yet: every text stays English.
std::string lang_translate(const char* english) { return english ? english : ""; }

std::string lang_translate_format(const char* english_format) { return lang_translate(english_format); }

void enable_translation(int on) { translation_on = on ? 1 : 0; }
