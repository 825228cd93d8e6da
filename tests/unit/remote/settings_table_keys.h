// The keys of the engineering settings table in the client's order, for a
// unit of n channels.
#pragma once

#include <string>
#include <vector>

namespace settings_keys {

// Builds the list by appending in call order: fixed keys, then each stem once per channel 0 to n-1
// (n = 2 gives SLP0, SLP1, SCT0, SCT1, and so on); n of 0 or less adds no per-channel keys.
inline std::vector<std::string> engineering_order(int n) {
    std::vector<std::string> k = {"SCHM", "SMOE", "RPDC", "RDST", "SLV0", "SLV1", "SCFL", "RPDA"};
    // Captures k by reference, so each call appends to the same list in place.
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
    // RCM0 to RCM8 appear only when n is exactly 3.
    if (n == 3)
        for (int e = 0; e < 9; ++e) k.push_back("RCM" + std::to_string(e));
    k.insert(k.end(), {"SLTM", "GRDT", "GRTF", "GEST", "SSDC", "SSDS", "SSGP", "GSFN", "GCNT", "GSED", "RSBT",
                       "RCCW", "RPMD", "RPMV", "SSUR", "SACC", "RSNW", "SNCH", "SKIL", "SYSN"});
    return k;
}

}  // namespace settings_keys
