// The log helper of the test support, apart: it reaches the daemon's log
// ring, so only the tests of the floors that hold the ring link it.
#include "test_support.h"

#include "core/debug.h"

namespace test_support {

void flush_log() { flush_logbuffer(); }

}  // namespace test_support
