#include "remote/hand_over_queue.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/debug.h"
#include "head/leveling.h"
#include "head/scanner_drive.h"
#include "measurement/calibration.h"
#include "positioning/ubx.h"

namespace {

struct busy_query_t {
    uint32_t action;
    int (*busy)();
};
constexpr busy_query_t kBusyQueries[] = {
    {kReadByHoming, leveling_homing_busy},
    {kReadByFlatness, get_flatness_busy},
    {kReadByCalibration, get_calibration_busy},
    {kReadByReceiver, gps_requests_busy},
    {kReadByScannerStart, scanner_startup_busy},
};
constexpr uint32_t kEveryAction =
    kReadByHoming | kReadByFlatness | kReadByCalibration | kReadByReceiver | kReadByScannerStart;
// The actions that run in a thread of their own beside the set port.
constexpr uint32_t kBesideThePort = kReadByCalibration | kReadByScannerStart;
// The actions that an action asked later waits for.
constexpr uint32_t kWaitedForByActions = kEveryAction & ~kReadByScannerStart;

// Of the given actions, those pending or running now.
uint32_t busy_actions(uint32_t actions) {
    uint32_t busy = 0;
    for (const busy_query_t& q : kBusyQueries)
        if ((actions & q.action) != 0 && q.busy() != 0) busy |= q.action;
    return busy;
}

// The actions a member of the entry waits for while they are pending or
// running: those that read it, except its owner's, and, when it asks for
// an action, every other one that actions wait for.
uint32_t waits_for(const set_key_t* e) {
    if (e == nullptr) return 0;
    uint32_t w = e->reads & ~e->owns;
    if (e->owns != 0) w |= kWaitedForByActions & ~e->owns;
    return w;
}

uint32_t beside_the_port(const set_key_t* e) { return e != nullptr ? e->owns & kBesideThePort : 0; }

struct held_member_t {
    const set_key_t* entry;
    int index;
    std::string key;
    json_t* value;   // a copy owned by the queue
    member_applier_t apply;
    uint64_t request;   // requests and members are numbered in the order
    uint64_t order;     // asked, across addresses
    size_t cost;
};

// What a held member takes, in bytes: its record, the copy of its value
// (a JSON text's parsed copy takes about four times the text) and a key
// too long to sit in the record.
size_t cost_of(const request_member_t& m) {
    size_t cost = sizeof(held_member_t) + 64;
    const size_t key = strlen(m.key);
    if (key >= 16) cost += key + 1;
    if (json_is_string(m.value)) cost += json_string_length(m.value);
    else if (json_is_array(m.value) || json_is_object(m.value)) cost += 4 * json_dumpb(m.value, nullptr, 0, 0);
    return cost;
}

struct address_queue_t {
    uint32_t address;
    std::deque<held_member_t> members;   // in the order asked
    size_t cost = 0;
    std::vector<uint64_t> beside;        // members asking for an action beside the port
    uint64_t begun_request = 0;          // the request whose members it began to apply
};

std::mutex queue_mutex;
std::list<address_queue_t> queues;     // guarded: one for each address that holds members
std::atomic<bool> anything_held{false};   // !queues.empty(), read without the lock
uint64_t requests = 0;                  // guarded
uint64_t orders = 0;                    // guarded
bool applying = false;                  // guarded: a thread applies held members

address_queue_t* queue_of(uint32_t address) {
    for (address_queue_t& q : queues)
        if (q.address == address) return &q;
    return nullptr;
}

std::deque<held_member_t>::iterator find_order(address_queue_t& q, uint64_t order) {
    return std::lower_bound(q.members.begin(), q.members.end(), order,
                            [](const held_member_t& h, uint64_t o) { return h.order < o; });
}

void hold(uint32_t address, const request_member_t& m, member_applier_t apply, uint64_t request) {
    address_queue_t* q = queue_of(address);
    if (q == nullptr) {
        q = &queues.emplace_back();
        q->address = address;
        anything_held.store(true);
    }
    q->members.push_back({m.entry, m.index, m.key, json_deep_copy(m.value), apply, request, ++orders, cost_of(m)});
    q->cost += q->members.back().cost;
    if (beside_the_port(m.entry) != 0) q->beside.push_back(orders);
}

// Frees what a held member takes; the caller erases it.
void release(address_queue_t& q, const held_member_t& h) {
    json_decref(h.value);
    q.cost -= h.cost;
    std::erase(q.beside, h.order);
}

void remove_if_empty(address_queue_t& q) {
    if (!q.members.empty()) return;
    queues.remove_if([&](const address_queue_t& o) { return &o == &q; });
    anything_held.store(!queues.empty());
}

// Whether a member of an address that holds none might be held: it waits
// for an action now, or it may ask for one that a later member waits for.
bool may_be_held(std::span<const request_member_t> members) {
    const uint32_t busy = busy_actions(kEveryAction);
    for (size_t i = 0; i < members.size(); ++i) {
        const set_key_t* e = members[i].entry;
        if ((waits_for(e) & busy) != 0 || (e != nullptr && e->owns != 0 && i + 1 < members.size())) return true;
    }
    return false;
}

// Whether the request is refused for its address's share (logged).
bool past_the_share(uint32_t address, std::span<const request_member_t> members) {
    const address_queue_t* q = queue_of(address);
    const size_t held = q != nullptr ? q->members.size() : 0;
    size_t cost = q != nullptr ? q->cost : 0;
    for (const request_member_t& m : members)
        if (m.entry != nullptr) cost += cost_of(m);
    const bool no_address = q == nullptr && queues.size() >= kHoldingAddresses;
    if ((cost <= kHeldShareBytes && !no_address) || (q == nullptr && !may_be_held(members))) return false;
    if (no_address)
        log_infof("lib_set_value() refused: %zu addresses have members waiting for actions to end, nothing changed",
                  queues.size());
    else
        log_infof("lib_set_value() refused: %zu members of this address wait for actions to end and the request's "
                  "%zu would pass its share, nothing changed",
                  held, members.size());
    return true;
}

// The held member to apply next: of those that wait for nothing any more,
// the one asked first. A member waits for an earlier one of its address,
// except one that asks for an action beside the port while it runs.
std::optional<std::pair<address_queue_t*, uint64_t>> next_member() {
    const uint32_t busy = busy_actions(kEveryAction);
    std::optional<std::pair<address_queue_t*, uint64_t>> next;
    const auto consider = [&](address_queue_t& q, const held_member_t& h) {
        if ((waits_for(h.entry) & busy) == 0 && (!next || h.order < next->second)) next.emplace(&q, h.order);
    };
    for (address_queue_t& q : queues) {
        consider(q, q.members.front());
        if ((busy & kBesideThePort) == 0) continue;
        for (uint64_t order : q.beside) {
            const held_member_t& h = *find_order(q, order);
            if ((beside_the_port(h.entry) & busy) != 0) consider(q, h);
        }
    }
    return next;
}

// During the stop: when the members of a request that waited ask for what
// can no longer start, they are dropped together, with one line. Checked
// once a request's first waiting member is due.
bool refused_at_the_stop(address_queue_t& q, uint64_t request) {
    if (q.begun_request == request) return false;
    q.begun_request = request;
    const auto by_request = [](const held_member_t& h) { return h.request; };
    const auto first = std::ranges::lower_bound(q.members, request, {}, by_request);
    const auto end = std::ranges::upper_bound(q.members, request, {}, by_request);
    const auto refused = std::find_if(first, end, [](const held_member_t& h) {
        return h.entry != nullptr && h.entry->refused != nullptr && h.entry->refused(h.value) != 0;
    });
    if (refused == end) return false;
    log_infof("lib_set_value() refused: %.40s cannot start while the daemon stops, the %zu members of its request "
              "that waited are not applied",
              refused->key.c_str(), static_cast<size_t>(end - first));
    for (auto h = first; h != end; ++h) release(q, *h);
    q.members.erase(first, end);
    return true;
}

// The end of a handed-over action: every held member that waits for
// nothing any more is applied, in the order asked.
void apply_held_members() {
    std::unique_lock<std::mutex> lock(queue_mutex);
    if (applying) return;   // the thread at it looks again after each member
    applying = true;
    // The settings files are written once for all members applied here.
    std::optional<config_write_batch> batch(std::in_place);
    while (const auto next = next_member()) {
        address_queue_t& q = *next->first;
        auto h = find_order(q, next->second);
        if (refused_at_the_stop(q, h->request)) {
            remove_if_empty(q);
            continue;
        }
        const request_member_t m{h->entry, h->index, h->key.c_str(), h->value};
        const member_applier_t apply = h->apply;
        lock.unlock();   // it stays held until applied
        apply(m);
        lock.lock();
        h = find_order(q, next->second);   // members were added meanwhile
        release(q, *h);
        q.members.erase(h);
        remove_if_empty(q);
    }
    applying = false;
    lock.unlock();
    batch.reset();
}

}  // namespace

hand_over_take_t hand_over_take(std::span<const request_member_t> members, member_applier_t apply) {
    bool all = true;
    const auto at_once = [&](const request_member_t& m) {
        if (!apply(m)) all = false;
    };
    const auto result = [&] { return all ? hand_over_take_t::taken : hand_over_take_t::not_all; };
    // Nothing held, and nothing that an action reads or asks for: no order
    // to keep, no action to wait for.
    const auto plain = [](const request_member_t& m) { return m.entry == nullptr || (m.entry->reads | m.entry->owns) == 0; };
    if (!anything_held.load() && std::all_of(members.begin(), members.end(), plain)) {
        for (const request_member_t& m : members) at_once(m);
        return result();
    }
    const uint32_t address = log_lines_current_address();
    std::unique_lock<std::mutex> lock(queue_mutex);
    if (past_the_share(address, members)) return hand_over_take_t::refused;
    const uint64_t request = ++requests;
    for (const request_member_t& m : members) {
        const bool after_held = queue_of(address) != nullptr && (busy_actions(beside_the_port(m.entry)) == 0);
        if (m.entry != nullptr && (after_held || busy_actions(waits_for(m.entry)) != 0)) {
            hold(address, m, apply, request);
            continue;
        }
        lock.unlock();
        at_once(m);
        lock.lock();
    }
    return result();
}

void install_hand_over_queue() { set_hand_over_end_hook(apply_held_members); }
