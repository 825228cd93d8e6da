// Stand-in for the position values until their owner lands.
#include "positioning/position_values.h"

float gps_get_currentspeed_m_per_s() { return 0.0f; }
