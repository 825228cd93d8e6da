// The USB stick: detection, mount, folders, free space, and firmware staging.
#pragma once

// 1 while the stick is mounted, else 0.
int get_usb_connected();
