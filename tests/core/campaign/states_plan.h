// The exploration of every state at a cycle's start: its plan, and the edges that
// leave each state (the clean cycle, and every single fault of the campaign's
// kinds in that cycle), named by a number that a replay command can carry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pairs_plan.h"

namespace fault_states {

using faults_pairs::Cut;
using faults_pairs::OtherSecond;
using faults_pairs::Second;

// An edge's number: 0 the clean cycle; 1 + k the k-th fault other than a cut of
// OtherFaults; CutEdges + 2 * frame + variant a cut at that frame of the cycle
// (among the frames it writes, the probes left out), in the variant of Cut.
using Edge = uint16_t;
constexpr Edge CleanEdge = 0;
constexpr Edge CutEdges = 64;

inline bool IsCut(Edge edge) { return edge >= CutEdges; }
inline uint32_t CutFrame(Edge edge) { return uint32_t(edge - CutEdges) / 2; }
inline Cut CutOf(Edge edge) { return Cut(uint32_t(edge - CutEdges) % 2); }
inline Edge CutEdge(uint32_t frame, Cut cut) { return Edge(CutEdges + 2 * frame + uint32_t(cut)); }
constexpr uint32_t MaxCutFrames = (0xFFFF - CutEdges) / 2;

// Every fault other than a cut that may strike a cycle of the unit kind: the noise
// both ways, a bridge reply lost or damaged at each of its bytes (bridged units),
// each D2XX call failing once at its first call and half a clean cycle into it.
std::vector<OtherSecond> OtherFaults(bool bridged);

std::string EdgeName(bool bridged, Edge edge);

struct Plan {
    bool bridged = false;
    // Levels whose states take every edge; the states of the levels after them
    // take only their clean cycle, until no new state appears. Unbounded: every
    // edge of every state.
    uint32_t every_edge_depth = UINT32_MAX;
    // From the first state on, the states whose every edge is played stop being
    // taken once this much time has passed (0: no bound); the rest then take
    // only their clean cycle.
    double seconds = 0;
    // The sample's cuts: every frame but the blocks, and every block_stride-th
    // block from the middle of the first stride (0: every frame).
    uint32_t block_stride = 0;
    // The sample's second level: of the states reached from the first state,
    // only those that a power cut at a frame of this command letter reaches take
    // every edge (0: all). They wait for every edge of the first state.
    uint8_t through_command = 0;
    // The bound on a cycle's virtual time: the design's worst cycle, every request
    // of every pass at its last attempt with its own reply limit, and a minute
    // each for the acquisition and detection before and the failure path after.
    // A cycle that reaches it is stuck.
    uint64_t cycle_bound_ms = 0;
    // Within this many clean cycles every state must reach a finished unit, or
    // come back to a state met on the way, every cycle from it having failed
    // after "Device is up to date" with every device verified (settled: every
    // further retry says the same, as the graph shows).
    uint32_t clean_cycles_bound = 8;
    // Every field the key drops overwritten with hostile values at every cycle's
    // start (states_key.h): the graph must come out the same.
    bool poison = false;
    // No state is taken, and no edge played, once a judgement has failed: for
    // judging a mutation of the program, which one failure catches.
    bool stop_at_first_failure = false;
    unsigned workers = 1;
    bool progress = false;
    const char* label = "";
};

Plan PlanFor(bool bridged);

// The faults stage's part of it: the first state's every edge (the cuts at the
// sampled frames), the same of the states that a power cut at an erase frame
// reaches, and the clean cycles of every state reached.
Plan SampleFor(bool bridged);

// Whether a state at depth takes every edge under the plan, through telling
// whether an edge from the first state that reached it was a power cut at a frame
// of the plan's through_command.
bool TakesEveryEdge(const Plan& plan, uint32_t depth, bool through);
// Whether an edge from the first state, a cut at a frame of command, is one that
// takes the state it reaches into the sample's second level.
bool GoesThrough(const Plan& plan, Edge edge, uint8_t command);

// Whether a frame the cycle writes carries the cuts, block_in_cycle counting the
// blocks written before it.
bool CutsFrame(const Plan& plan, const sim::Bytes& frame, uint32_t block_in_cycle);

// The replay command of a path of edges from the first state.
std::string ReplayCommand(bool bridged, const std::vector<Edge>& path);

// The edge of a D2XX call failing once, at its first call of the cycle or half a
// clean cycle's count into it.
Edge CallFailsEdge(bool bridged, sim::Call call, bool middle);

}  // namespace fault_states
