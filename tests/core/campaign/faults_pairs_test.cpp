// Any two faults: a first one at every frame of a unit's first cycle, a second one
// in the recovery cycle (a cut at every frame of it, a noisy stretch, a lost or
// damaged bridge reply, a D2XX call failing once), then a clean bench. Never
// "Update done o.k." while a device of the unit lacks the package, never a unit
// that later clean cycles cannot finish. The faults stage plays a fixed sample
// (every pair of the frames that are not blocks, and a stride through the
// blocks); tools/fault_pairs.sh plays the whole set and writes its table into
// docs/reliability.md. pairs_player.h says how. TAMLIN_FAULT_PAIRS_PROGRESS=1
// prints the sample's progress every second.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "faults_fixture.h"
#include "pairs_judge.h"
#include "pairs_player.h"
#include "reliability_report.h"

namespace {

using namespace faults_test;
using namespace faults_pairs;

class FaultPairs : public FaultsTest {
protected:
    static Plan MakePlan(bool bridged, bool sample) { return PlanFor(bridged, sample); }

    // Plays a plan in a process of its own and returns what it left in the shared
    // memory (null if that could not be had).
    Shared* Play(const Plan& plan, Chosen chosen = {}) {
        void* at = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) return nullptr;
        Shared* shared = new (at) Shared;
        if (!store_.Open()) return nullptr;
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            PlayerHooks hooks;
            hooks.restart = [this] { Restart(); };
            hooks.on_byte = [this](sim::ByteFault fault) { OnByte(std::move(fault)); };
            hooks.on_write = [this](std::function<void(const Bytes&)> listener) { OnWrite(std::move(listener)); };
            RunPlayer(plan, shared, &store_, chosen, hooks);
        }
        if (pid < 0) return nullptr;
        const auto start = std::chrono::steady_clock::now();
        auto last = start;
        for (;;) {
            int status = 0;
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid || done < 0) break;
            usleep(20000);
            const auto now = std::chrono::steady_clock::now();
            if (plan.progress && now - last > std::chrono::seconds(std::getenv("TAMLIN_FAULT_PAIRS_PROGRESS") ? 1 : 10)) {
                last = now;
                const double s = std::chrono::duration<double>(now - start).count();
                std::fprintf(stderr,
                             "[%s] %.0f s: %llu pairs done (%llu played, %llu shared at the recovery's start, %llu "
                             "after the second fault), %u copies of a first fault running\n",
                             plan.label, s, (unsigned long long)shared->pairs_done.load(),
                             (unsigned long long)shared->played.load(),
                             (unsigned long long)shared->shared_at_recovery.load(),
                             (unsigned long long)shared->shared_after_second.load(), shared->running.load());
            }
        }
        return shared;
    }

    // Counts a played plan into rows of the table, checks every pair's verdict and
    // prints each wrong run with the command that replays it.
    void Judge(const Plan& plan, const Shared& shared, std::vector<Row>& rows, Totals& totals) {
        JudgePairs(plan, shared, rows, totals);
        totals.store_bytes = store_.UsedBytes();
    }

    Store store_;
};

TEST_F(FaultPairs, SampleOfPairsEndsAsStated) {
    std::vector<Row> rows;
    Totals totals;
    for (bool bridged : {false, true}) {
        const Plan plan = MakePlan(bridged, true);
        Shared* shared = Play(plan);
        ASSERT_NE(shared, nullptr);
        Judge(plan, *shared, rows, totals);
    }
    std::printf("%llu pairs: %llu played, %llu shared an outcome after the second fault (each also played and "
                "compared: %llu differed)\n",
                (unsigned long long)totals.pairs, (unsigned long long)totals.played,
                (unsigned long long)totals.shared_after_second, (unsigned long long)totals.mismatches);
    EXPECT_EQ(totals.wrong, 0u);
    EXPECT_EQ(totals.mismatches, 0u);
    EXPECT_GT(totals.shared_after_second, 0u) << "no saved copy was met twice: the sharing went untested";
    // Every kind of second fault met the sample, on each unit kind where it can
    // happen: 4 pairs of cuts and 3 other kinds for a device alone, 2 and 5 for a
    // bridged unit.
    EXPECT_EQ(rows.size(), size_t(4 + 3 + 2 + 5)) << ReportTable(rows);
}

constexpr char PairsBegin[] = "<!-- two-fault table: written by tools/fault_pairs.sh, do not edit by hand -->";
constexpr char PairsEnd[] = "<!-- end of two-fault table -->";

// The whole set, run by tools/fault_pairs.sh (not by ctest): every first fault,
// every second one. With TAMLIN_RELIABILITY_REPORT naming the page it writes its
// table there, between its markers.
class FaultPairsFull : public FaultPairs {};

TEST_F(FaultPairsFull, EveryPairEndsAsStated) {
    const auto start = std::chrono::steady_clock::now();
    const std::time_t began = std::time(nullptr);
    std::vector<Row> rows;
    Totals totals;
    for (bool bridged : {false, true}) {
        Plan plan = MakePlan(bridged, false);
        plan.progress = true;
        Shared* shared = Play(plan);
        ASSERT_NE(shared, nullptr);
        Judge(plan, *shared, rows, totals);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%llu pairs in %.0f s on %u cores: %llu played, %llu shared an outcome at the recovery cycle's "
                "start, %llu after the second fault; %llu ended wrong; saved copies %.0f MB\n",
                (unsigned long long)totals.pairs, seconds, CoresGiven(), (unsigned long long)totals.played,
                (unsigned long long)totals.shared_at_recovery, (unsigned long long)totals.shared_after_second,
                (unsigned long long)totals.wrong, double(totals.store_bytes) / 1e6);
    EXPECT_EQ(totals.wrong, 0u);

    const char* report = std::getenv("TAMLIN_RELIABILITY_REPORT");
    if (report == nullptr || *report == '\0') return;
    const char* commit = std::getenv("TAMLIN_COMMIT");
    std::ostringstream block;
    std::string table = ReportTable(rows);
    table = table.substr(std::strlen(ReportBegin) + 2);
    table = table.substr(0, table.size() - std::strlen(ReportEnd) - 2);
    block << PairsBegin << "\n\n"
          << "Run of `tools/fault_pairs.sh` on commit " << (commit ? commit : "(unknown)") << ", " << UtcText(began)
          << ", on " << MachineText() << ": " << int(seconds / 60) << " min " << int(seconds) % 60 << " s. "
          << totals.pairs << " pairs: " << totals.played << " played to their end, " << totals.shared_at_recovery
          << " took the outcome of an identical saved copy at the recovery cycle's start, "
          << totals.shared_after_second << " after the second fault.\n\n"
          << table << "\n\n" << PairsEnd;
    ASSERT_TRUE(ReplaceBlock(report, PairsBegin, PairsEnd, block.str())) << report << " has no two-fault table";
}

// One pair by itself, as a wrong run's replay command gives it:
// TAMLIN_FAULT_PAIR=alone|bridged:FIRST:SECOND.
class FaultPairsReplay : public FaultPairs {};

TEST_F(FaultPairsReplay, OnePair) {
    const char* pair = std::getenv("TAMLIN_FAULT_PAIR");
    if (pair == nullptr) GTEST_SKIP() << "TAMLIN_FAULT_PAIR names no pair";
    char unit[16] = "";
    Chosen chosen;
    chosen.active = true;
    ASSERT_EQ(std::sscanf(pair, "%15[a-z]:%u:%u", unit, &chosen.first, &chosen.second), 3) << pair;
    Plan plan = MakePlan(std::string(unit) == "bridged", false);
    plan.workers = 1;
    Shared* shared = Play(plan, chosen);
    ASSERT_NE(shared, nullptr);
    const FirstInfo& first = shared->first[chosen.first];
    const PairResult& r = shared->pair[chosen.first][chosen.second];
    std::printf("first: %s at frame %u ('%c'); second: %s at frame %u (%d); stated: %s\n", CutName(first.cut),
                first.frame, first.command, SecondName(r).c_str(), r.frame, int(r.at),
                Stated(first, r).Name().c_str());
}

}  // namespace
