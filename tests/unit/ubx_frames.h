// The sixteen configuration frames of the receiver set-up, worked out by
// hand from the receiver's protocol description (independent of the tables
// in the code), shared by the unit and the black-box tests.
#pragma once

namespace test_support {

inline constexpr const char* kConfigurationFrames[16] = {
    "B5 62 06 00 14 00 01 00 00 00 D0 08 00 00 00 84 03 00 07 00 03 00 00 00 00 00 84 E8",
    "B5 62 06 57 08 00 01 00 00 00 20 4E 55 52 7B C3",
    "B5 62 06 86 08 00 00 00 00 00 00 00 00 00 94 5A",
    "B5 62 06 24 24 00 FF FF 04 03 00 00 00 00 10 27 00 00 05 00 FA 00 FA 00 64 00 2C 01 00 3C 00 00 00 00 C8 00 "
    "00 00 00 00 00 00 18 E4",
    "B5 62 06 1E 14 00 00 00 00 00 01 03 00 00 00 00 00 00 0A 32 00 00 98 4C 00 00 5C 29",
    "B5 62 06 01 08 00 F0 00 00 00 00 00 00 00 FF 23",
    "B5 62 06 01 08 00 F0 01 00 00 00 00 00 00 00 2A",
    "B5 62 06 01 08 00 F0 02 00 00 00 00 00 00 01 31",
    "B5 62 06 01 08 00 F0 03 00 00 00 00 00 00 02 38",
    "B5 62 06 01 08 00 F0 04 00 00 00 00 00 00 03 3F",
    "B5 62 06 01 08 00 F0 05 00 00 00 00 00 00 04 46",
    "B5 62 06 01 08 00 F0 0D 00 00 00 00 00 00 0C 7E",
    "B5 62 06 01 08 00 01 07 00 01 00 00 00 00 18 E1",
    "B5 62 06 01 08 00 01 09 00 01 00 00 00 00 1A EF",
    "B5 62 06 01 08 00 28 00 00 01 00 00 00 00 38 E8",
    "B5 62 06 01 08 00 01 35 00 01 00 00 00 00 46 23",
};

}  // namespace test_support
