// Line reader of the recording subsystem's settings files. Their values
// (the image link, the road-condition labels) are longer than the common
// reader's word buffers, so the words are handed on whole, as views into
// the line; each owner bounds and checks them itself.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "core/common.h"

namespace recording_detail {

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The first two white-space separated words of a line (empty when absent).
inline void split_two_words(std::string_view line, std::string_view& key, std::string_view& value) {
    std::string_view* outs[2] = {&key, &value};
    size_t p = 0;
    for (std::string_view* out : outs) {
        while (p < line.size() && is_blank(line[p])) ++p;
        size_t start = p;
        while (p < line.size() && line[p] != '\0' && !is_blank(line[p])) ++p;
        *out = line.substr(start, p - start);
    }
}

// Reads <base>.txt in lines of at most max_line characters (a longer rest is
// read as a further line) and calls on_line(key, value) for each line with a
// key word. Returns 0, or -1 when the file could not be opened (logged).
template <typename F>
int read_settings_lines(const char* base, unsigned max_line, F&& on_line) {
    FILE* f = open_config_file(base, 0);
    if (!f) return -1;
    std::string buf(max_line + 2, '\0');
    while (fgets(buf.data(), static_cast<int>(max_line + 1), f)) {
        std::string_view key;
        std::string_view value;
        split_two_words(std::string_view(buf.c_str()), key, value);
        if (!key.empty()) on_line(key, value);
    }
    fclose(f);
    return 0;
}

}  // namespace recording_detail
