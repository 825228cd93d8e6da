// Translation of user-visible texts through the label and language files
// under /home/debian/language/.
#pragma once

#include <string>

// The translation of an English text in the current language, or the text
// itself when there is none (or translation is switched off in this thread).
std::string lang_translate(const char* english);
// As lang_translate, for a text used as a printf format: a translation whose
// conversions differ from the English text's is not used.
std::string lang_translate_format(const char* english_format);
// Switches translation off (0) or on (1) for the calling thread.
void enable_translation(int on);
