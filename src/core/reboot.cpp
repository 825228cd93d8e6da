/*
 * Restarts the service only when the caller passes back, within a small window, the value
 * system_reboot_confirmation returns; always returns 0.
 */
#include <cmath>

#include "platform/host.h"
#include "core/daemon.h"

namespace {

constexpr float kRebootConfirmation = 1.23456f;
constexpr float kRebootWindow = 4e-6f;

}  // namespace

float system_reboot_confirmation() { return kRebootConfirmation; }

int system_reboot(float confirmation) {
    if (std::fabs(confirmation - kRebootConfirmation) <= kRebootWindow)
        run_command({"systemctl", "restart", "vantorel.service"});
    return 0;
}
