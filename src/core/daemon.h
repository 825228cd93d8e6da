// The daemon's restart through the service manager.
#pragma once

// Restarts the service when the value matches the confirmation number.
int system_reboot(float confirmation);
// The confirmation number that system_reboot expects.
float system_reboot_confirmation();
