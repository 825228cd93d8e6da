#include "sim/board.h"

#include <mutex>

namespace {

sim_board_t attached{};
std::once_flag attach_once;

}  // namespace

void sim_attach_board(const sim_board_t& board) {
    std::call_once(attach_once, [&] { attached = board; });
}

const sim_board_t& sim_board() { return attached; }

std::string sim_root() { return attached.root ? attached.root() : std::string(); }
