// The hooks through which the lower floors reach the subsystems above them.
#pragma once

// Installs every hook; once, before any thread starts.
void install_hooks();
