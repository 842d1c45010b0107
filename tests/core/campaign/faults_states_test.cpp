// Any number of faults, one a cycle: every state at a cycle's start that any
// sequence of single faults reaches, explored breadth first from the first cycle's
// start, for a device alone and for a bridged unit. On every edge (a cycle, clean
// or struck by one fault of the campaign's kinds) never "Update done o.k." while
// a device lacks its package or in a cycle that a cut struck, and never a run at
// its bound; from every state, clean cycles finish the unit, or settle (come back
// to a state, every retry up to date, every device verified), within the plan's
// bound. Each exploration runs once plainly and once with every field its key
// drops poisoned, and the two graphs must be one. The faults stage takes the
// first state's every edge and then the clean cycles of every state reached, and
// plays the paths that were once judged wrong; tools/fault_states.sh explores
// until no new state appears (or its time is up) and writes its table into
// docs/reliability.md. states_player.h says how.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "faults_fixture.h"
#include "reliability_report.h"
#include "states_judge.h"
#include "states_player.h"
#include "states_search.h"

namespace {

using namespace faults_test;
using namespace fault_states;

struct Explored {
    Plan plan;
    Search search;
    Judged judged;
};

class FaultStates : public FaultsTest {
protected:
    faults_pairs::PlayerHooks Hooks() {
        faults_pairs::PlayerHooks hooks;
        hooks.restart = [this] { Restart(); };
        hooks.on_byte = [this](sim::ByteFault fault) { OnByte(std::move(fault)); };
        hooks.on_write = [this](std::function<void(const Bytes&)> listener) { OnWrite(std::move(listener)); };
        return hooks;
    }

    // Explores, judges, and reports every failed judgement as a failure.
    Explored ExploreAndJudge(const Plan& plan) {
        Explored e{plan, Explore(plan, Hooks()), {}};
        if (e.search.shared == nullptr) {
            ADD_FAILURE() << "no shared memory for the exploration";
            return e;
        }
        e.judged = JudgeSearch(plan, e.search);
        for (const std::string& told : e.judged.told) ADD_FAILURE() << told;
        const Shared& s = *e.search.shared;
        std::printf("%s%s: %s, %u levels of every edge; %u states (%llu took every edge, %llu only their clean "
                    "cycle), %llu edges (%llu to a state met before), %llu ends done, %llu states settle; %llu "
                    "judgements failed, %llu states unfinishable, the longest finish %u clean cycles, the "
                    "longest settling %u; %.0f s\n",
                    plan.label, plan.poison ? " with the poison" : "", e.search.closed ? "closed" : "not closed",
                    e.search.every_edge_levels, s.nodes.load(), (unsigned long long)e.search.every_edge_states,
                    (unsigned long long)e.search.clean_only_states, (unsigned long long)s.edges.load(),
                    (unsigned long long)s.edges_to_known.load(), (unsigned long long)s.ends_done.load(),
                    (unsigned long long)e.judged.settling, (unsigned long long)e.judged.wrong,
                    (unsigned long long)e.judged.unfinishable, e.judged.longest_finish, e.judged.longest_settle,
                    e.search.seconds);
        return e;
    }

    // The plan explored plainly and with the poison; the graphs must be one. A
    // plan that stops at its first failed judgement has no poison once one failed.
    GraphCheck ExploreWithAndWithoutThePoison(const Plan& plan, Explored& plain) {
        plain = ExploreAndJudge(plan);
        if (plan.stop_at_first_failure && (plain.judged.wrong != 0 || plain.judged.unfinishable != 0)) return {};
        Plan poisoned = plan;
        poisoned.poison = true;
        const Explored with_poison = ExploreAndJudge(poisoned);
        if (plain.search.shared == nullptr || with_poison.search.shared == nullptr) return {};
        const GraphCheck check = CompareGraphs(plan, plain.search, with_poison.search);
        EXPECT_TRUE(check.same) << plan.label << ": the poison changed the graph: " << check.difference;
        return check;
    }

    // A path replayed and judged by itself, then its clean cycles until the run
    // ends or they come back to a state met on the way: the judgements that
    // failed, and how the run ended.
    std::pair<uint32_t, uint32_t> ReplayJudged(const Plan& plan, const std::vector<Edge>& path) {
        void* at = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) return {1, EndsWrong};
        Shared* shared = new (at) Shared;
        for (int step = 0; step < 2; ++step) {
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid == 0 && step == 0) CountCleanCalls(plan, shared, Hooks());
            if (pid == 0) ReplayPath(plan, shared, path, Hooks());
            if (pid < 0) return {1, EndsWrong};
            int status = 0;
            waitpid(pid, &status, 0);
        }
        const std::pair<uint32_t, uint32_t> result{shared->violations.load(), shared->replay_end};
        munmap(at, sizeof(Shared));
        return result;
    }
};

TEST_F(FaultStates, SampleOfStatesEndsAsStated) {
    for (bool bridged : {false, true}) {
        const Plan plan = SampleFor(bridged);
        Explored e;
        const GraphCheck check = ExploreWithAndWithoutThePoison(plan, e);
        ASSERT_NE(e.search.shared, nullptr);
        EXPECT_EQ(e.judged.wrong, 0u) << plan.label;
        EXPECT_EQ(e.judged.unfinishable, 0u) << plan.label;
        EXPECT_EQ(e.judged.not_judged, 0u) << plan.label;
        // The first state and those a power cut at an erase frame reaches: one
        // for a device alone, one in each pass for a bridged unit.
        EXPECT_EQ(e.search.every_edge_states, bridged ? 3u : 2u) << plan.label;
        EXPECT_GT(e.search.shared->edges_to_known.load(), 0u) << plan.label << ": no state was met twice";
        EXPECT_GT(check.edges, 0u) << plan.label;
    }
}

// Paths that once showed a wrong judgement of the campaign's own, judged again.
// FT_SetBreakOn failing once, half a cycle in, six cycles in a row: the bridge
// stays open, every direct pass reads the device behind (up to date) and the
// device on the line keeps its old firmware. An operator who settled after six
// cycles that said up to date judged the run "a device lacks its package"; the
// program never said done, and one clean cycle finishes the unit.
TEST_F(FaultStates, PathsOnceJudgedWrongEndAsStated) {
    const Plan plan = PlanFor(true);
    // Not found, it would be the clean cycle, whose path ends done at once.
    const Edge break_fails = CallFailsEdge(true, sim::Call::SetBreakOn, true);
    ASSERT_NE(break_fails, CleanEdge) << "the plan has no edge of FT_SetBreakOn failing half a cycle in";
    const std::vector<Edge> path(6, break_fails);
    const std::pair<uint32_t, uint32_t> judged = ReplayJudged(plan, path);
    EXPECT_EQ(judged.first, 0u) << ReplayCommand(true, path);
    EXPECT_EQ(judged.second, EndsDone) << ReplayCommand(true, path);
}

// The judgement of every state on a graph made by hand: where clean cycles lead
// from each state, and how many they take to finish the unit or to settle.
TEST(FaultStatesJudge, CleanCyclesFinishOrSettleEveryStateWithinTheBound) {
    struct Case {
        const char* what;
        std::vector<uint32_t> clean_next;  // of states 0, 1, ...: a state or an end
        std::vector<uint8_t> verified;     // of states 0, 1, ...: every device held its package
        std::vector<uint8_t> up_to_date;   // of states 0, 1, ...: its clean cycle failed up to date
        uint64_t unfinishable, not_judged, settle;
        uint32_t longest_finish, longest_settle;
    };
    const Case cases[] = {
        {"done at once", {EndsDone}, {0}, {0}, 0, 0, 0, 1, 0},
        {"done after two more cycles", {1, 2, EndsDone}, {0, 0, 0}, {0, 0, 0}, 0, 0, 0, 3, 0},
        {"back to itself, up to date and verified", {1, 1}, {0, 1}, {0, 1}, 0, 0, 2, 0, 2},
        {"a loop of two, up to date and verified", {1, 2, 1}, {0, 1, 1}, {0, 1, 1}, 0, 0, 3, 0, 3},
        {"a loop with a device lacking its package", {1, 2, 1}, {0, 1, 0}, {0, 1, 1}, 3, 0, 0, 0, 0},
        {"a loop, verified, whose cycles do not say up to date", {1, 0}, {1, 1}, {0, 0}, 2, 0, 0, 0, 0},
        {"a run that ends wrong", {1, EndsWrong}, {0, 0}, {0, 0}, 2, 0, 0, 0, 0},
        {"one cycle more than the bound", {1, 2, 3, EndsDone}, {0, 0, 0, 0}, {0, 0, 0, 0}, 1, 0, 0, 3, 0},
        {"a state whose clean cycle was never played", {1, NotPlayed}, {0, 0}, {0, 0}, 0, 2, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Plan plan = PlanFor(false);
        plan.clean_cycles_bound = 3;
        std::vector<NodeRecord> nodes(c.clean_next.size());
        for (size_t id = 0; id < nodes.size(); ++id) {
            nodes[id].parent = id == 0 ? NoNode : uint32_t(id - 1);
            nodes[id].depth = uint16_t(id);
            nodes[id].clean_next = c.clean_next[id];
            nodes[id].verified = c.verified[id];
            nodes[id].clean_up_to_date = c.up_to_date[id];
            nodes[id].world_hash = id;
        }
        Shared shared;
        shared.nodes = uint32_t(nodes.size());
        Search search;
        search.shared = &shared;
        search.nodes = nodes.data();
        const Judged judged = JudgeSearch(plan, search);
        EXPECT_EQ(judged.unfinishable, c.unfinishable) << c.what;
        EXPECT_EQ(judged.not_judged, c.not_judged) << c.what;
        EXPECT_EQ(judged.settling, c.settle) << c.what;
        EXPECT_EQ(judged.longest_finish, c.longest_finish) << c.what;
        EXPECT_EQ(judged.longest_settle, c.longest_settle) << c.what;
        EXPECT_EQ(judged.told.size(), c.unfinishable) << c.what;
        // Each one told with the path of clean cycles that reaches it.
        if (c.unfinishable > 0) {
            EXPECT_NE(judged.told.back().find("PATH=alone:"), std::string::npos) << c.what;
        }
    }
}

// The check of the poison on graphs made by hand: the same states and edges in
// another order are the same graph; a state, an edge's end or a judgement that
// differs is found.
TEST(FaultStatesJudge, ThePoisonCheckFindsAnyDifferenceOfTheGraph) {
    struct Graph {
        std::vector<NodeRecord> nodes;
        std::vector<EdgeRecord> edges;
        Shared shared;
        Search search;
        void Make() {
            shared.nodes = uint32_t(nodes.size());
            shared.edge_log = edges.data();
            shared.logged = edges.size();
            search.shared = &shared;
            search.nodes = nodes.data();
        }
    };
    // States 0 (key 10) and 1 (key 11): the clean cycle from 0 to 1, a cut from
    // 0 back to 0, the clean cycle from 1 done.
    auto make = [](Graph& g, bool reversed) {
        g.nodes.resize(2);
        const uint32_t first = reversed ? 1 : 0, second = reversed ? 0 : 1;
        g.nodes[first].key_hash = 10;
        g.nodes[second].key_hash = 11;
        g.nodes[second].depth = 1;
        g.edges = {{first, second, CleanEdge, 0}, {first, first, CutEdge(3, Cut::PowerAsWritten), 0},
                   {second, EndsDone, CleanEdge, 0}};
        if (reversed) std::reverse(g.edges.begin(), g.edges.end());
    };
    const Plan plan = PlanFor(false);
    struct Case {
        const char* what;
        std::function<void(Graph&)> change;
        bool same;
    };
    const Case cases[] = {
        {"the same graph found in another order", [](Graph&) {}, true},
        {"another key for a state", [](Graph& g) { g.nodes[0].key_hash = 12; }, false},
        {"a device verified at a state", [](Graph& g) { g.nodes[1].verified = 1; }, false},
        {"an edge to another state", [](Graph& g) { g.edges[1].to = 0; }, false},
        {"an edge that ended wrong", [](Graph& g) { g.edges[0].to = EndsWrong; }, false},
        {"a judgement failed on an edge", [](Graph& g) { g.edges[2].verdicts = 1; }, false},
        {"an edge more", [](Graph& g) { g.edges.push_back({0, 0, Edge(1), 0}); }, false},
    };
    for (const Case& c : cases) {
        Graph plain, poisoned;
        make(plain, false);
        make(poisoned, true);
        c.change(poisoned);
        plain.Make();
        poisoned.Make();
        const GraphCheck check = CompareGraphs(plan, plain.search, poisoned.search);
        EXPECT_EQ(check.same, c.same) << c.what << ": " << check.difference;
        if (!c.same) {
            EXPECT_NE(check.difference.find("PATH=alone:"), std::string::npos) << c.what;
        }
    }
}

}  // namespace

namespace {

// One path by itself, as a failed judgement's replay command gives it:
// TAMLIN_FAULT_STATES_PATH=alone|bridged:EDGE,EDGE,... It prints every cycle,
// then plays clean cycles until the run ends or they come back to a state met on
// the way, and fails where a judgement does. TAMLIN_FAULT_STATES_POISON=1 plays
// it with the poison.
class FaultStatesReplay : public FaultStates {};

TEST_F(FaultStatesReplay, OnePath) {
    const char* given = std::getenv("TAMLIN_FAULT_STATES_PATH");
    if (given == nullptr) GTEST_SKIP() << "TAMLIN_FAULT_STATES_PATH names no path";
    const std::string text = given;
    const size_t colon = text.find(':');
    ASSERT_NE(colon, std::string::npos) << text;
    const std::string unit = text.substr(0, colon);
    ASSERT_TRUE(unit == "alone" || unit == "bridged") << text;
    std::vector<Edge> path;
    std::istringstream edges(text.substr(colon + 1));
    for (std::string edge; std::getline(edges, edge, ',');)
        if (!edge.empty()) path.push_back(Edge(std::stoul(edge)));
    Plan plan = PlanFor(unit == "bridged");
    plan.poison = std::getenv("TAMLIN_FAULT_STATES_POISON") != nullptr;
    const std::pair<uint32_t, uint32_t> judged = ReplayJudged(plan, path);
    EXPECT_EQ(judged.first, 0u) << "judgements failed on the path or after it";
}

}  // namespace

namespace {

// Every state, run by tools/fault_states.sh (not by ctest), for each unit kind
// plainly and with the poison, for as long as TAMLIN_FAULT_STATES_MINUTES allows
// the states that take every edge (the default 45 for all four explorations, a
// third of it for the device alone). With TAMLIN_RELIABILITY_REPORT naming the
// page it writes its table there. TAMLIN_FAULT_STATES_UNIT=alone|bridged takes
// one unit kind; TAMLIN_FAULT_STATES_STOP_AT_FIRST=1 stops each exploration at
// its first failed judgement, and leaves the poison out once one failed
// (tools/mutate_states.py judges mutations so).
class FaultStatesFull : public FaultStates {};

constexpr char StatesBegin[] =
    "<!-- state exploration table: written by tools/fault_states.sh, do not edit by hand -->";
constexpr char StatesEnd[] = "<!-- end of state exploration table -->";

std::string LoadAverage() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", load[0]);
    return text;
}

std::string TableRow(const Explored& e, const GraphCheck& poison) {
    const Shared& s = *e.search.shared;
    std::ostringstream row;
    row << "| " << (e.plan.bridged ? "A bridged unit" : "A device alone") << " | ";
    if (e.search.closed)
        row << "yes";
    else
        row << "**no**: " << e.search.clean_only_states << " states took only their clean cycle, after "
            << e.search.every_edge_levels << " levels of every edge";
    row << " | " << s.nodes.load() << " | " << s.unsaved.load() << " | " << s.edges.load() << " | "
        << s.edges_to_known.load() << " | " << e.search.at_depth.size() << " | ";
    for (size_t d = 0; d < e.search.at_depth.size(); ++d) row << (d ? ", " : "") << e.search.at_depth[d];
    row << " | " << s.ends_done.load() << " | " << e.judged.settling << " | " << s.not_a_case.load() << " | "
        << e.judged.wrong << " | " << e.judged.unfinishable << " | " << e.judged.longest_finish << " | "
        << e.judged.longest_settle << " | " << e.judged.distinct_world << ", " << e.judged.distinct_with_program
        << ", " << e.judged.distinct_with_operator << ", " << (s.nodes.load() - s.unsaved.load()) << " | ";
    if (!e.search.closed)
        row << "not compared: not closed";
    else if (poison.same)
        row << "the same graph: " << poison.states << " states, " << poison.edges << " edges, " << poison.failed
            << " judgements failed";
    else
        row << "**another graph**: " << poison.difference;
    row << " |";
    return row.str();
}

TEST_F(FaultStatesFull, EveryStateReachedEndsAsStated) {
    const char* minutes = std::getenv("TAMLIN_FAULT_STATES_MINUTES");
    const double budget = 60 * (minutes != nullptr ? std::atof(minutes) : 45.0);
    const char* only = std::getenv("TAMLIN_FAULT_STATES_UNIT");
    const bool stop_at_first = std::getenv("TAMLIN_FAULT_STATES_STOP_AT_FIRST") != nullptr;
    const auto start = std::chrono::steady_clock::now();
    const std::time_t began = std::time(nullptr);
    const std::string load_before = LoadAverage();
    std::vector<std::string> rows;
    for (bool bridged : {false, true}) {
        if (only != nullptr && std::string(only) != (bridged ? "bridged" : "alone")) continue;
        Plan plan = PlanFor(bridged);
        plan.progress = true;
        // Half of the unit's share for each exploration, plainly and with the poison.
        plan.seconds = budget * (bridged ? 2.0 : 1.0) / 3.0 / 2.0;
        plan.stop_at_first_failure = stop_at_first;
        Explored e;
        const GraphCheck poison = ExploreWithAndWithoutThePoison(plan, e);
        ASSERT_NE(e.search.shared, nullptr);
        EXPECT_TRUE(e.search.closed) << plan.label;
        EXPECT_EQ(e.judged.wrong, 0u) << plan.label;
        EXPECT_EQ(e.judged.unfinishable, 0u) << plan.label;
        EXPECT_EQ(e.judged.not_judged, 0u) << plan.label;
        rows.push_back(TableRow(e, poison));
        std::printf("%s\n", rows.back().c_str());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const char* report = std::getenv("TAMLIN_RELIABILITY_REPORT");
    if (report == nullptr || *report == '\0') return;
    const char* commit = std::getenv("TAMLIN_COMMIT");
    std::ostringstream block;
    block << StatesBegin << "\n\n"
          << "Run of `tools/fault_states.sh` on commit " << (commit ? commit : "(unknown)") << ", " << UtcText(began)
          << ", on " << MachineText() << ", load average " << load_before << " at the start and " << LoadAverage()
          << " at the end: " << int(seconds / 60) << " min " << int(seconds) % 60
          << " s for both explorations of each unit kind, plainly and with the poison (at most " << int(budget / 60)
          << " min in all for the states that take every edge).\n\n"
          << "| Unit | Closed | States | Of them without a key (kept apart) | Edges | To a state met before | Depth at "
             "which no new state appeared | States first met at each depth | Runs ended done, verified | States "
             "that settle: clean cycles back to a state, up to date, verified (finding 1) | Faults that never "
             "struck their cycle | Judgements failed | States unfinishable | Most clean cycles to finish | Most "
             "clean cycles before they settle | Distinct worlds, with the program, with the operator, keys | The "
             "poison: every dropped field hostile at every cycle's start |\n"
          << "|---|---|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---|---|\n";
    for (const std::string& row : rows) block << row << "\n";
    block << "\n" << StatesEnd;
    ASSERT_TRUE(ReplaceBlock(report, StatesBegin, StatesEnd, block.str())) << report << " has no state table";
}

}  // namespace
