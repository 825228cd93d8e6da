/*
 * Holds the board the host hands in, set once and read by the instrument's code, and raises a
 * thread's priority: first-in-first-out when asked and allowed, else a favoured nice value.
 */
#include "sim/board.h"

#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int kFavouredNice = -15;

sim_board_t attached{};
std::once_flag attach_once;

}  // namespace

void sim_attach_board(const sim_board_t& board) {
    std::call_once(attach_once, [&] { attached = board; });
}

const sim_board_t& sim_board() { return attached; }

std::string sim_root() { return attached.root ? attached.root() : std::string(); }

void sim_favour_this_thread(bool realtime) {
    const struct sched_param rt{1};
    // When the first-in-first-out policy is refused, falls through to the nice value, whose
    // failure is ignored.
    if (realtime && pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0) return;
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kFavouredNice);
}
