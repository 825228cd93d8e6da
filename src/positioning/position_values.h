// Stand-in for the position values until their owner lands: the speed over
// ground in m/s (0 without a receiver).
#pragma once

float gps_get_currentspeed_m_per_s();
