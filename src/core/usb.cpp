#include "core/usb.h"

#include <atomic>

namespace {
std::atomic<int> usb_connected{0};
}  // namespace

int get_usb_connected() { return usb_connected.load(); }
