// The keys of the engineering settings table in the client's order, for a
// unit of n channels, and the keys whose owners have not joined the daemon
// yet (their rows are added with them; remove a key here when its row lands).
#pragma once

#include <set>
#include <string>
#include <vector>

namespace settings_keys {

inline std::vector<std::string> engineering_order(int n) {
    std::vector<std::string> k = {"SCHM", "SMOE", "RPDC", "RDST", "SLV0", "SLV1", "SCFL", "RPDA"};
    auto per_channel = [&](const char* stem) {
        for (int c = 0; c < n; ++c) k.push_back(stem + std::to_string(c));
    };
    per_channel("SLP");
    per_channel("SCT");
    per_channel("SCL");
    k.insert(k.end(), {"SCMM", "STHS", "SCPP"});
    per_channel("SCA");
    per_channel("SCk");
    per_channel("SCi");
    k.insert(k.end(), {"SLAP", "SLO0", "SLC0", "SLO1", "SLC1", "SLTH", "SMVL", "SMAC", "SLLT", "SHTT"});
    if (n == 3)
        for (int e = 0; e < 9; ++e) k.push_back("RCM" + std::to_string(e));
    k.insert(k.end(), {"SLTM", "GRDT", "GRTF", "GEST", "SSDC", "SSDS", "SSGP", "GSFN", "GCNT", "GSED", "RSBT",
                       "RCCW", "RPMD", "RPMV", "SSUR", "SACC", "RSNW", "SNCH", "SKIL", "SYSN"});
    return k;
}

// Scanner drive, levelling, motors, lasers, laser temperature, GPS simulation.
inline bool waiting(const std::string& key) {
    static const std::set<std::string> stems = {"SCHM", "SLV", "SLP", "SCT", "SCPP", "SCk", "SCi", "SLAP",
                                                "SLO", "SLC", "SLTH", "SMVL", "SMAC", "SLLT", "SHTT", "SLTM",
                                                "GSFN", "GCNT", "GSED"};
    return stems.count(key) || stems.count(key.substr(0, 3));
}

inline std::vector<std::string> expected_keys(int n) {
    std::vector<std::string> out;
    for (const std::string& k : engineering_order(n))
        if (!waiting(k)) out.push_back(k);
    return out;
}

}  // namespace settings_keys
