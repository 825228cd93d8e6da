// The members of write requests that wait for handed-over actions to end.
//
// A homing, a flatness measurement, a calibration, a receiver action and
// the scanners' start-up are handed to their owners' threads, so a write
// request never holds the set port. Each entry of the write table names the
// actions that read its key (`reads`) and the actions whose owner takes the
// key itself (`owns`: the member asks for that action, or orders itself
// with it). A request's members are taken in order; each one is applied at
// once, or held and applied later, by these rules:
//
//  - The user's order. A member waits behind every earlier held member of
//    the same client address: the rest of its request and the address's
//    later requests follow it, in the order asked, so what one member sets
//    (units, the channel count, a mode) is in force for those after it.
//    Members of different addresses keep no order with each other.
//  - What an action reads. A member waits while an action that reads its
//    key is pending or running (not one whose owner takes the key itself:
//    that owner orders it after its action, and merges where the end state
//    stays the same).
//  - Actions one after another. A member of an action's own key (one that
//    asks for the action, or orders itself with it: SMOE 0 as SMOE 1) waits
//    while any other handed-over action is pending or running, and starts
//    it when that has ended, as after the blocking call the other is. The
//    scanners' start-up, which runs in a thread of its own beside the set
//    port, is waited for by no other action.
//  - Asked during the run. A member that asks for an action which runs in a
//    thread of its own beside the set port (a calibration, the scanners'
//    start-up) while that action runs is handed to its owner then, as it
//    would be during the run, also when earlier members of its address are
//    held: a second SCFP is ignored, SCHM 1 ends the start-up.
//  - Anything else applies at once; a member of another address that no
//    pending or running action reads never waits for the held ones.
//  - A share per address. Held members take memory: an address holds at
//    most kHeldShareBytes of them, and at most kHoldingAddresses addresses
//    hold any at once. A request that would be held beyond that is refused
//    whole, with a log line; a request whose members all apply at once is
//    never refused because of held ones.
//  - The stop. A held request whose members that waited ask for what can no
//    longer start is refused whole (what of it waited), with one log line.
//
// Who applies held members: the thread that ends an action, through
// hand_over_ended (core/common.h), which its owner calls, holding none of
// its locks, once the action no longer counts as pending or running. One
// thread at a time applies them, in the order asked, and no lock of the
// queue is held while a member applies (it may hand a new action to any
// owner). A member being applied still counts as held, so a later member of
// its address keeps its place behind it. The queue's lock is taken before
// an owner's (its busy query), never after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <jansson.h>

#include "remote/lib_functions.h"

// One member of a write request: its entry in the write table (null when
// no key matches), the index a stem takes from the key, the key as asked
// and the value.
struct request_member_t {
    const set_key_t* entry;
    int index;
    const char* key;
    const json_t* value;
};

// Applies a member now; false when it was dropped or refused.
using member_applier_t = bool (*)(const request_member_t& member);

constexpr size_t kHeldShareBytes = 512 * 1024;
constexpr size_t kHoldingAddresses = 64;

enum class hand_over_take_t {
    taken,      // every member applied or held
    not_all,    // some member dropped or refused by its setter (logged)
    refused,    // refused whole, nothing changed (logged)
};

// Takes the members of one request of the client address that the calling
// thread names (log_lines_current_address; 0 for none), in order, by the
// rules above; apply applies a member now, and later when it was held.
hand_over_take_t hand_over_take(std::span<const request_member_t> members, member_applier_t apply);

// Installs the queue's end of an action (hand_over_ended): the held members
// that wait for nothing any more are applied then. Called once at start-up.
void install_hand_over_queue();
