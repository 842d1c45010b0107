// The exploration's judge over the states and edges a search left behind.
#include "states_judge.h"

#include <algorithm>
#include <sstream>
#include <tuple>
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

// Where the clean cycles from a state lead, within the bound.
struct Finish {
    enum How { Done, Settles, Unfinishable, NotJudged } how;
    uint32_t cycles;
};

// Clean cycles from state id: to the unit done, or back to a state met on the
// way, every cycle of that loop having failed after "Device is up to date" with
// every device verified (settled); anything else (an end or a loop otherwise, no
// end within the bound) is unfinishable. NotJudged where a state on the way
// never had its clean cycle played.
Finish CleanCyclesToFinish(const Search& search, uint32_t id, uint32_t bound) {
    std::vector<uint32_t> walked = {id};
    for (uint32_t cycles = 1; cycles <= bound; ++cycles) {
        const uint32_t next = search.nodes[walked.back()].clean_next;
        if (next == EndsDone) return {Finish::Done, cycles};
        if (next == NotPlayed || next == NoNode) return {Finish::NotJudged, 0};
        if (next >= EndsSettled) return {Finish::Unfinishable, 0};
        const auto again = std::find(walked.begin(), walked.end(), next);
        if (again != walked.end()) {
            for (auto at = again; at != walked.end(); ++at)
                if (!search.nodes[*at].verified || !search.nodes[*at].clean_up_to_date)
                    return {Finish::Unfinishable, 0};
            return {Finish::Settles, cycles};
        }
        walked.push_back(next);
    }
    return {Finish::Unfinishable, 0};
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
        const Finish finish = CleanCyclesToFinish(search, id, plan.clean_cycles_bound);
        switch (finish.how) {
        case Finish::NotJudged: ++judged.not_judged; break;
        case Finish::Unfinishable:
            ++judged.unfinishable;
            if (judged.told.size() < Told)
                judged.told.push_back(Tell(plan, search, id, CleanEdge, Verdict::Unfinishable));
            break;
        case Finish::Done: judged.longest_finish = std::max(judged.longest_finish, finish.cycles); break;
        case Finish::Settles:
            ++judged.settling;
            judged.longest_settle = std::max(judged.longest_settle, finish.cycles);
            break;
        }
    }
    judged.distinct_world = Distinct(search, states, &NodeRecord::world_hash);
    judged.distinct_with_program = Distinct(search, states, &NodeRecord::world_hash, &NodeRecord::program_hash);
    judged.distinct_with_operator = Distinct(search, states, &NodeRecord::world_hash, &NodeRecord::program_hash,
                                             &NodeRecord::operator_hash);
    return judged;
}

namespace {

// A state as the comparison sees it: by its key, not its number, which the
// order in which processes met it decides.
using StateTuple = std::tuple<uint64_t, uint16_t, uint8_t, uint8_t, uint16_t, uint8_t>;
// An edge: the state it left, the edge, the state it reached (or an end), and
// its failed judgements.
using EdgeTuple = std::tuple<uint64_t, Edge, uint8_t, uint64_t, uint16_t>;

StateTuple StateOf(const NodeRecord& r) {
    return {r.key_hash, r.depth, r.verified, r.clean_up_to_date, r.frames, r.unsaved};
}

std::vector<StateTuple> States(const Search& search) {
    std::vector<StateTuple> states;
    for (uint32_t id = 0; id < search.shared->nodes.load(); ++id) states.push_back(StateOf(search.nodes[id]));
    std::sort(states.begin(), states.end());
    return states;
}

std::vector<EdgeTuple> Edges(const Search& search) {
    std::vector<EdgeTuple> edges;
    const uint64_t logged = std::min<uint64_t>(search.shared->logged.load(), MaxEdges);
    const uint32_t states = search.shared->nodes.load();
    for (uint64_t k = 0; k < logged; ++k) {
        const EdgeRecord& e = search.shared->edge_log[k];
        const bool to_state = e.to < states;
        edges.emplace_back(search.nodes[e.from].key_hash, e.edge, uint8_t(to_state),
                           to_state ? search.nodes[e.to].key_hash : uint64_t(e.to), e.verdicts);
    }
    std::sort(edges.begin(), edges.end());
    return edges;
}

// The first element of one sorted list that the other lacks; true in first
// when it is one of a's.
template <typename T>
bool FirstDifference(const std::vector<T>& a, const std::vector<T>& b, T& first, bool& of_a) {
    std::vector<T> only_a, only_b;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_a));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_b));
    if (only_a.empty() && only_b.empty()) return false;
    of_a = !only_a.empty();
    first = of_a ? only_a.front() : only_b.front();
    return true;
}

// The state of a search with this key hash, or NoNode.
uint32_t NodeOf(const Search& search, uint64_t key_hash) {
    for (uint32_t id = 0; id < search.shared->nodes.load(); ++id)
        if (search.nodes[id].key_hash == key_hash) return id;
    return NoNode;
}

std::string Where(const Plan& plan, const Search& search, uint32_t id, Edge edge, bool of_edge) {
    std::vector<Edge> path;
    std::vector<uint32_t> chain;
    if (id != NoNode) PathTo(search.nodes, id, path, chain);
    if (of_edge) path.push_back(edge);
    return ReplayCommand(plan.bridged, path);
}

}  // namespace

GraphCheck CompareGraphs(const Plan& plan, const Search& plain, const Search& poisoned) {
    GraphCheck check;
    check.states = plain.shared->nodes.load();
    check.edges = plain.shared->logged.load();
    check.failed = plain.shared->violations.load();
    const auto plain_states = States(plain), poisoned_states = States(poisoned);
    StateTuple state;
    bool of_plain = false;
    if (FirstDifference(plain_states, poisoned_states, state, of_plain)) {
        const Search& in = of_plain ? plain : poisoned;
        check.difference = std::string("a state only ") + (of_plain ? "without" : "with") +
                           " the poison (or with another depth, clean cycle or devices verified): " +
                           Where(plan, in, NodeOf(in, std::get<0>(state)), CleanEdge, false);
        return check;
    }
    EdgeTuple edge;
    if (FirstDifference(Edges(plain), Edges(poisoned), edge, of_plain)) {
        const Search& in = of_plain ? plain : poisoned;
        check.difference = std::string("an edge only ") + (of_plain ? "without" : "with") +
                           " the poison (or to another state, or judged otherwise): " +
                           Where(plan, in, NodeOf(in, std::get<0>(edge)), std::get<1>(edge), true);
        return check;
    }
    check.same = plain.shared->violations.load() == poisoned.shared->violations.load();
    if (!check.same) check.difference = "another number of failed judgements (of a process that died, or of the store)";
    return check;
}

}  // namespace fault_states
