// The exploration's judge over the states and edges a search left behind.
#include "states_judge.h"

#include <algorithm>
#include <sstream>
#include <unordered_set>

namespace fault_states {

namespace {

constexpr size_t Told = 40;

std::string Tell(const Plan& plan, const Search& search, uint32_t node, Edge edge, Verdict verdict) {
    std::vector<Edge> path;
    std::vector<uint32_t> chain;
    if (node < search.shared->nodes.load()) PathTo(search.nodes, node, path, chain);
    const bool of_edge = verdict != Verdict::Unfinishable && verdict != Verdict::ReplayDiverged &&
                         !(verdict == Verdict::Died && edge == CleanEdge);
    if (of_edge) path.push_back(edge);
    std::ostringstream out;
    out << plan.label << ": " << VerdictText(verdict) << ", " << (of_edge ? "on the edge " : "at the state ")
        << (of_edge ? EdgeName(plan.bridged, edge) : "") << (of_edge ? " from state " : "") << node << " (depth "
        << (node < search.shared->nodes.load() ? search.nodes[node].depth : 0) << "); replay: "
        << ReplayCommand(plan.bridged, path);
    return out.str();
}

// Clean cycles from state id until the run ends: their count, or 0 where they end
// wrong, loop or pass the bound; NotPlayed where a state on the way never had
// its clean cycle played.
uint32_t CleanCyclesToFinish(const Search& search, uint32_t id, uint32_t bound) {
    uint32_t at = id;
    for (uint32_t cycles = 1; cycles <= bound; ++cycles) {
        const uint32_t next = search.nodes[at].clean_next;
        if (next == EndsDone || next == EndsSettled) return cycles;
        if (next == EndsWrong) return 0;
        if (next == NotPlayed || next == NoNode) return NotPlayed;
        at = next;
    }
    return 0;
}

template <typename... Hashes>
uint64_t Distinct(const Search& search, uint32_t states, Hashes... parts) {
    std::unordered_set<uint64_t> seen;
    for (uint32_t id = 0; id < states; ++id) {
        if (search.nodes[id].unsaved) continue;
        uint64_t h = 0;
        for (uint64_t NodeRecord::*part : {parts...}) h = (h ^ (search.nodes[id].*part)) * 0x100000001b3ull + 1;
        seen.insert(h);
    }
    return seen.size();
}

}  // namespace

const char* VerdictText(Verdict verdict) {
    switch (verdict) {
    case Verdict::DoneUnverified: return "\"Update done o.k.\" while a device of the unit lacks its package";
    case Verdict::DoneInCutCycle: return "\"Update done o.k.\" in a cycle that a cut struck";
    case Verdict::AtTimeBound: return "the run at its bound on virtual time";
    case Verdict::WrongEnd: return "the run ended without every device verified";
    case Verdict::Unfinishable: return "clean cycles do not finish the unit within the bound";
    case Verdict::NotSaved: return "a state the store or the records had no room for";
    case Verdict::ReplayDiverged: return "the replay of the state's path met other states than it did";
    default: return "the process died";
    }
}

Judged JudgeSearch(const Plan& plan, const Search& search) {
    Judged judged;
    const Shared& shared = *search.shared;
    const uint32_t recorded = std::min<uint32_t>(shared.violations.load(), MaxViolations);
    judged.wrong = shared.violations.load();
    for (uint32_t k = 0; k < recorded; ++k) {
        const Violation& v = shared.violation[k];
        if (judged.told.size() < Told) judged.told.push_back(Tell(plan, search, v.node, v.edge, v.verdict));
    }
    const uint32_t states = shared.nodes.load();
    for (uint32_t id = 0; id < states; ++id) {
        const uint32_t cycles = CleanCyclesToFinish(search, id, plan.clean_cycles_bound);
        if (cycles == NotPlayed) {
            ++judged.not_judged;
        } else if (cycles == 0) {
            ++judged.unfinishable;
            if (judged.told.size() < Told)
                judged.told.push_back(Tell(plan, search, id, CleanEdge, Verdict::Unfinishable));
        } else {
            judged.longest_finish = std::max(judged.longest_finish, cycles);
        }
    }
    judged.distinct_world = Distinct(search, states, &NodeRecord::world_hash);
    judged.distinct_with_program = Distinct(search, states, &NodeRecord::world_hash, &NodeRecord::program_hash);
    judged.distinct_with_operator = Distinct(search, states, &NodeRecord::world_hash, &NodeRecord::program_hash,
                                             &NodeRecord::operator_hash);
    return judged;
}

}  // namespace fault_states
