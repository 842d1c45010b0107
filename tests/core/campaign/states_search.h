// The exploration's search: breadth first from the first state, level by level,
// each state of a level taken by a process of its own (states_player.h), as many
// at once as the plan has workers, until a level brings no new state.
#pragma once

#include <cstdint>
#include <vector>

#include "copy_store.h"
#include "pairs_player.h"
#include "states_records.h"

namespace fault_states {

struct Search {
    bool closed = false;              // every state reached took every edge, and no new one appeared
    uint32_t every_edge_levels = 0;   // levels whose every state took every edge
    std::vector<uint64_t> at_depth;   // states first reached at each depth
    uint64_t every_edge_states = 0;   // states that took every edge
    uint64_t clean_only_states = 0;   // states that took only their clean cycle (the frontier)
    double seconds = 0;
    Shared* shared = nullptr;         // the counts and the failed judgements
    NodeRecord* nodes = nullptr;      // shared->nodes of them
    uint64_t store_bytes = 0;
};

Search Explore(const Plan& plan, const faults_pairs::PlayerHooks& hooks);

// The path of edges from the first state to state id, and the states along it.
void PathTo(const NodeRecord* nodes, uint32_t id, std::vector<Edge>& path, std::vector<uint32_t>& chain);

}  // namespace fault_states
