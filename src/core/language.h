// Translation of user-visible texts through the label and language files
// under /home/debian/language/.
//
// Every loaded file is an immutable map that is published whole: a reload
// reads the new file aside and swaps it in, and a map is freed only when the
// last thread that still reads it lets go of it. Translations and names are
// returned by value, so nothing a caller holds changes or goes away under it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One pair of a label or language file.
struct lang_entry_t {
    char key[512];     // the label key, or the English text
    char value[512];   // the label's English text, or the translation
};

// One loaded label or language file.
struct lang_map_t {
    int32_t count = 0;                  // number of entries
    char filename[512] = {};            // file name without folder; empty when nothing is loaded
    std::vector<lang_entry_t> entries;  // in file order
};

// The five label maps.
enum lang_label_set_t { LANG_COMMON_LABELS = 0, LANG_HOME_LABELS, LANG_USER_LABELS, LANG_STATUS_LABELS, LANG_ENGR_LABELS };

// Empties the language and the label maps, then reads "CommonLabels.ini",
// "HomeLabels.ini", "UserLabels.ini", "StatusLabels.ini" and "EngrLabels.ini".
void lang_Init();
// Reads /home/debian/language/<name> into a map that no other thread sees yet.
void lang_MapRead(lang_map_t* map, const char* name);
lang_map_t* lang_MapInit(lang_map_t* map);
void lang_MapClear(lang_map_t* map);
// Loads a language file as the current language.
void lang_ReadLanguage(const char* name);
// Rebuilds the list of language files ("*.csv*") of the language folder.
void lang_ReadDirectory();
void lang_ClearLanguageList();
// End of the housekeeping thread: forgets the language list and any pending
// request. The loaded maps stay in force, because the threads still running
// in the shutdown keep translating until the process ends.
void lang_Close();

int32_t lang_GetCount();
// The name of list entry `index` without ".csv"; none outside 0..count-1.
std::optional<std::string> lang_GetLanguage(int32_t index);
// The current language's name without ".csv"; empty while none is loaded.
std::string lang_GetCurrentLanguage();
std::optional<std::string> getLanguagenameFromFilename(const char* filename);

// A snapshot of a label map (never null), valid for as long as it is held.
std::shared_ptr<const lang_map_t> lang_GetLabels(lang_label_set_t which);

// Records a request for the language `name` (without ".csv"); null clears a
// pending request. The name must be a plain file name (no '/', no "..", no
// blank or control character, at most 251 characters); anything else is
// refused with a log line, and the pending request stays as it was.
// Returns 0, or -1 when refused.
int lang_SetRequestedLanguage(const char* name, const char* caller);
// 1 when a request is pending, a language file exists and the request
// differs from the loaded language.
int lang_IsNewLanguageRequested();
// Loads the requested language, clears the request and has the measurement
// settings store the choice; returns the store's result.
int lang_ReadRequestedLanguage();
// The store of the loaded language's name, in the measurement settings file
// (above this module): the measurement hands it in at start-up; until then
// the choice is not stored and the store's result reads 0.
void set_language_store_hook(int (*store)());
// The requested file name ("<name>.csv"), empty when none is pending.
std::string lang_GetRequestedFilename();

// The translation of an English text in the current language, or the text
// itself when there is none (or translation is switched off in this thread).
// A null text gives "NULL".
std::string lang_translate(const char* english);
// As lang_translate, for a text used as a printf format: a translation whose
// conversions differ from the English text's is not used.
std::string lang_translate_format(const char* english_format);
// True when both formats have the same printf conversions in the same order.
bool lang_same_conversions(const char* a, const char* b);
// Switches translation off (0) or on (1) for the calling thread.
void enable_translation(int on);
