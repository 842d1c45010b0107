// Any number of faults, one a cycle: every state at a cycle's start that any
// sequence of single faults reaches, explored breadth first from the first cycle's
// start, for a device alone and for a bridged unit. On every edge (a cycle, clean
// or struck by one fault of the campaign's kinds) never "Update done o.k." while
// a device lacks its package or in a cycle that a cut struck, and never a run at
// its bound; from every state, clean cycles finish the unit, or settle with every
// device verified, within the plan's bound. The faults stage takes the first
// state's every edge and then the clean cycles of every state reached;
// tools/fault_states.sh explores until no new state appears (or its time is up)
// and writes its table into docs/reliability.md. states_player.h says how.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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
        std::printf("%s: %s, %u levels of every edge; %u states (%llu took every edge, %llu only their clean "
                    "cycle), %llu edges (%llu to a state met before), %llu ends done, %llu settled; %llu "
                    "judgements failed, %llu states unfinishable, the longest finish %u clean cycles; %.0f s\n",
                    plan.label, e.search.closed ? "closed" : "not closed", e.search.every_edge_levels,
                    s.nodes.load(), (unsigned long long)e.search.every_edge_states,
                    (unsigned long long)e.search.clean_only_states, (unsigned long long)s.edges.load(),
                    (unsigned long long)s.edges_to_known.load(), (unsigned long long)s.ends_done.load(),
                    (unsigned long long)s.ends_settled.load(), (unsigned long long)e.judged.wrong,
                    (unsigned long long)e.judged.unfinishable, e.judged.longest_finish, e.search.seconds);
        return e;
    }
};

TEST_F(FaultStates, SampleOfStatesEndsAsStated) {
    for (bool bridged : {false, true}) {
        const Plan plan = SampleFor(bridged);
        const Explored e = ExploreAndJudge(plan);
        ASSERT_NE(e.search.shared, nullptr);
        EXPECT_EQ(e.judged.wrong, 0u) << plan.label;
        EXPECT_EQ(e.judged.unfinishable, 0u) << plan.label;
        EXPECT_EQ(e.judged.not_judged, 0u) << plan.label;
        // The first state and those a power cut at an erase frame reaches: one
        // for a device alone, one in each pass for a bridged unit.
        EXPECT_EQ(e.search.every_edge_states, bridged ? 3u : 2u) << plan.label;
        EXPECT_GT(e.search.shared->edges_to_known.load(), 0u) << plan.label << ": no state was met twice";
    }
}

// The judgement of every state on a graph made by hand: where clean cycles lead
// from each state, and how many they take to finish the unit.
TEST(FaultStatesJudge, CleanCyclesFinishEveryStateWithinTheBound) {
    struct Case {
        const char* what;
        std::vector<uint32_t> clean_next;  // of states 0, 1, ...: a state or an end
        uint64_t unfinishable, not_judged;
        uint32_t longest;
    };
    const Case cases[] = {
        {"done at once", {EndsDone}, 0, 0, 1},
        {"settled after two more cycles", {1, 2, EndsSettled}, 0, 0, 3},
        {"a clean cycle that leads back", {1, 0}, 2, 0, 0},
        {"a run that ends wrong", {1, EndsWrong}, 2, 0, 0},
        {"one cycle more than the bound", {1, 2, 3, EndsDone}, 1, 0, 3},
        {"a state whose clean cycle was never played", {1, NotPlayed}, 0, 2, 0},
    };
    for (const Case& c : cases) {
        Plan plan = PlanFor(false);
        plan.clean_cycles_bound = 3;
        std::vector<NodeRecord> nodes(c.clean_next.size());
        for (size_t id = 0; id < nodes.size(); ++id) {
            nodes[id].parent = id == 0 ? NoNode : uint32_t(id - 1);
            nodes[id].depth = uint16_t(id);
            nodes[id].clean_next = c.clean_next[id];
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
        EXPECT_EQ(judged.longest_finish, c.longest) << c.what;
        EXPECT_EQ(judged.told.size(), c.unfinishable) << c.what;
        // Each one told with the path of clean cycles that reaches it.
        if (c.unfinishable > 0) {
            EXPECT_NE(judged.told.back().find("PATH=alone:"), std::string::npos) << c.what;
        }
    }
}

}  // namespace

namespace {

// One path by itself, as a failed judgement's replay command gives it:
// TAMLIN_FAULT_STATES_PATH=alone|bridged:EDGE,EDGE,... It prints every cycle,
// then plays clean cycles until the run ends.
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
    const Plan plan = PlanFor(unit == "bridged");
    void* at = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(at, MAP_FAILED);
    Shared* shared = new (at) Shared;
    for (int step = 0; step < 2; ++step) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0 && step == 0) CountCleanCalls(plan, shared, Hooks());
        if (pid == 0) ReplayPath(plan, shared, path, Hooks());
        ASSERT_GT(pid, 0);
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

}  // namespace

namespace {

// Every state, run by tools/fault_states.sh (not by ctest), for as long as
// TAMLIN_FAULT_STATES_MINUTES allows the states that take every edge (the
// default 45 for both unit kinds, a third of it for the device alone). With
// TAMLIN_RELIABILITY_REPORT naming the page it writes its table there.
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

std::string TableRow(const Explored& e) {
    const Shared& s = *e.search.shared;
    std::ostringstream row;
    row << "| " << (e.plan.bridged ? "A bridged unit" : "A device alone") << " | "
        << (e.search.closed ? "yes" : "**no**") << " | " << e.search.every_edge_levels << " | "
        << (e.search.at_depth.empty() ? 0 : e.search.at_depth.size() - 1) << " | " << s.nodes.load() << " | "
        << s.unsaved.load() << " | " << e.search.every_edge_states << " | " << e.search.clean_only_states << " | "
        << s.edges.load() << " | " << s.edges_to_known.load() << " | " << s.ends_done.load() << " | "
        << s.ends_settled.load() << " | " << s.not_a_case.load() << " | " << e.judged.wrong << " | "
        << e.judged.unfinishable << " | " << e.judged.longest_finish << " | ";
    for (size_t d = 0; d < e.search.at_depth.size(); ++d) row << (d ? ", " : "") << e.search.at_depth[d];
    row << " | " << e.judged.distinct_world << ", " << e.judged.distinct_with_program << ", "
        << e.judged.distinct_with_operator << ", " << (s.nodes.load() - s.unsaved.load()) << " |";
    return row.str();
}

TEST_F(FaultStatesFull, EveryStateReachedEndsAsStated) {
    const char* minutes = std::getenv("TAMLIN_FAULT_STATES_MINUTES");
    const double budget = 60 * (minutes != nullptr ? std::atof(minutes) : 45.0);
    const char* only = std::getenv("TAMLIN_FAULT_STATES_UNIT");
    const auto start = std::chrono::steady_clock::now();
    const std::time_t began = std::time(nullptr);
    const std::string load_before = LoadAverage();
    std::vector<std::string> rows;
    for (bool bridged : {false, true}) {
        if (only != nullptr && std::string(only) != (bridged ? "bridged" : "alone")) continue;
        Plan plan = PlanFor(bridged);
        plan.progress = true;
        plan.seconds = budget * (bridged ? 2.0 : 1.0) / 3.0;
        const Explored e = ExploreAndJudge(plan);
        ASSERT_NE(e.search.shared, nullptr);
        EXPECT_EQ(e.judged.wrong, 0u) << plan.label;
        EXPECT_EQ(e.judged.unfinishable, 0u) << plan.label;
        EXPECT_EQ(e.judged.not_judged, 0u) << plan.label;
        rows.push_back(TableRow(e));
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
          << " at the end: " << int(seconds / 60) << " min " << int(seconds) % 60 << " s, of them at most "
          << int(budget / 60) << " min for the states that take every edge (a third for the device alone).\n\n"
          << "| Unit | Closed | Levels that took every edge | Depth reached | States | Of them not saved whole "
             "(kept apart) | Took every edge | Took only their clean cycle (frontier) | Edges | To a state met "
             "before | Runs ended done, verified | Runs settled up to date, verified (finding 1) | Faults that never "
             "struck their cycle | Judgements failed | States unfinishable | Most clean cycles to finish | States "
             "first met at each depth | Distinct worlds, with the program, with the operator, whole copies |\n"
          << "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|\n";
    for (const std::string& row : rows) block << row << "\n";
    block << "\n" << StatesEnd;
    ASSERT_TRUE(ReplaceBlock(report, StatesBegin, StatesEnd, block.str())) << report << " has no state table";
}

}  // namespace
