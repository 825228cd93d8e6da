// Receiver-only GPS source (see gps_sim.h): nothing is simulated, replayed
// or recorded yet.
#include "positioning/gps_sim.h"

int gps_get_simulate_mode() { return 0; }
void gpssim_init() {}
const ubx_message_t* SIMReadNextUbx() { return nullptr; }
int gps_get_recording() { return 0; }
int gps_set_recording(int) { return 0; }
void gps_record_simulation_data(const ubx_message_t*) {}
void generate_sythetic_gps_data(gps_data_t*, gps_sat_data_t*) {}
