// Stand-in for calibration and flatness correction until its owner lands.
#include "measurement/calibration.h"

#include "core/conf_hardware.h"
#include "measurement/pru_control.h"
#include "measurement/retro_settings.h"

int get_calibration_busy() { return 0; }

int build_flatness(int mode, int store) {
    if (mode == 0 || mode == 1) {
        if (pru_memories_mapped()) {
            pru_shared_ram_t* sh = pru_shared_mem();
            for (uint32_t c = 0; c < get_num_channels() && c < 3; ++c)
                for (unsigned i = 0; i < kPruSamplesPerBlock; ++i)
                    pru_store(sh->flatness_correction[c][i],
                              mode == 0 ? 4095u : static_cast<uint32_t>(get_flatness_table_entry(c, i)));
        }
        set_flatness_mode(static_cast<uint32_t>(mode), 0);
    } else {
        set_flatness_mode(1, 0);
    }
    if (store == 1) store_retro_settings();
    return 0;
}
