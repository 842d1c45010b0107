// The update benchmark: a direct update, a bridged one and one whose device behind
// the bridge is already current, against the simulator, each step's time against
// the link's bound, on the virtual clock with exact host sleeps and with sleeps
// that last whole 15.625 ms scheduler ticks.
//
//   update_bench              the tables of each scenario on the virtual clock
//                             (under a second); a missed target fails it
//   update_bench --markdown   the direct and bridged figures as the marked blocks of
//                             docs/performance.md (bench/page.py puts them in place)
//   update_bench --csv        each bar of the timeline chart, docs/img/timeline.csv
//   update_bench --guide      how long an update takes, as the marked block of
//                             the technician's guide, docs/guide.md (bench/page.py puts it)
//   update_bench --real-clock the bridged update on the real clock, natively, with
//                             the process's CPU time per step (about 40 s)
//   update_bench --sleep-cost the CPU time of 10 s of 1 ms sleeps on this host, for
//                             telling the waiting rhythm's cost from the rest
//   update_bench --span       the bridged update's span from the adapter's open to
//                             the closing frame's arrival at the device on the line,
//                             taken and bound, as bench/wine_measure.sh uses it
//
// The benchmark runs UpdateWorker itself in the simulated world (it answers No to
// "Update another device?" and returns) and cuts the run into its steps from what
// the world recorded: the program's writes by kind, the breaks, the adapter's
// opens and closes and the host's sleeps, each with its time (bench/step_cut.cpp).
// The bound of each step is the design's (see bench/bench.h), never the program's
// constants.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "app/status_log.h"
#include "bench/bench.h"
#include "host/host.h"
#include "link/link.h"
#include "tests/core/messages.h"
#include "tests/core/program_state.h"
#include "update/update.h"

namespace {

using bench::Bound;
using bench::Design;
using bench::NsPerMs;
using bench::NsPerUs;
using bench::Phase;
using bench::RunRecord;
using bench::Step;
using bench::StepRatioTarget;
using bench::TotalRatioTarget;

constexpr uint16_t StartVersion = 0x0130;
// The version that the NorvikBravo package installs: such a device needs nothing.
constexpr uint16_t BehindCurrentVersion = uint16_t(design::NorvikBravoRow.s_version);
constexpr uint32_t ExactSleepUs = 0;
constexpr uint32_t WindowsTickUs = 15625;
constexpr uint64_t RunLimitMs = 600000;  // far above any update; ends a run that hangs
constexpr size_t PhaseCount = size_t(Phase::Count_);
constexpr uint32_t SleepCostSeconds = 10;
// The operator pulls the unit out after the device on the line confirmed its
// activation and before the removal wait's first probe (its first pause is
// bench::RemovalPauseMs): that probe already meets silence.
constexpr uint32_t UnplugAfterActivationMs = 50;

// A NorvikAlpha one version behind its image on the line, the adapter plugged in
// and ready; with a NorvikBravo behind its bridge if behind_version is not 0.
struct Scenario {
    const char* title;
    const char* key;  // its name in the chart's CSV
    uint16_t behind_version;
};

enum class Clock { Virtual, Real };

struct World {
    int alpha = -1;
    int bravo = -1;
};

World MakeWorld(const Scenario& scenario, uint32_t sleep_tick_us) {
    sim::Reset();
    ResetProgramState();
    sim::KeepSleeps(true);
    sim::SetSleepGranularityUs(sleep_tick_us);
    sim::SetTimeLimitMs(RunLimitMs);
    sim::PlugAdapter(true);
    World world;
    world.alpha = sim::AddModelDevice(sim::AlphaHwId, StartVersion);
    sim::ConnectDevice(world.alpha);
    sim::UnplugAfterActivation(world.alpha, UnplugAfterActivationMs);
    if (scenario.behind_version != 0) {
        world.bravo = sim::AddModelDevice(sim::BravoHwId, scenario.behind_version);
        sim::ConnectBehind(world.alpha, world.bravo);
    }
    return world;
}

RunRecord TakeRecord() {
    RunRecord record;
    record.end_us = sim::NowUs();
    record.writes = sim::ProgramWrites();
    record.line = sim::LineLog();
    record.breaks = sim::LineBreaks();
    record.sessions = sim::AdapterSessions();
    record.sleeps = sim::Sleeps();
    // The program sets the latency timer right after its first open; the adapter
    // starts the timer at the USB frame after the setting.
    const uint64_t latency_set_us = record.sessions.empty() ? 0 : record.sessions.front().opened_us;
    record.latency_restart_ns = (latency_set_us * NsPerUs + NsPerMs - 1) / NsPerMs * NsPerMs;
    record.delivered_ns = bench::ReplayDelivery(record.line, record.latency_restart_ns);
    return record;
}

uint64_t ProcessCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

uint32_t D2xxCalls() {
    uint32_t calls = 0;
    for (size_t c = 0; c < size_t(sim::Call::Count_); ++c) calls += sim::CallCount(sim::Call(c));
    return calls;
}

// The process's CPU time and the D2XX calls so far at each of the program's
// writes, for the CPU time of each step on the real clock: a step's share runs from
// its first write (or the first after its start) to the next step's. The time
// between a step's start and its first write is sleeping (a break, the settle, the
// removal wait's pause), whose CPU time goes to the step before.
struct CpuSamples {
    std::vector<uint64_t> at_us, cpu_ns;
    std::vector<uint32_t> calls;
    uint64_t end_cpu_ns = 0;
    uint32_t end_calls = 0;
};

CpuSamples* Sampling = nullptr;

void SampleAtWrite(const sim::Bytes&) {
    Sampling->at_us.push_back(sim::NowUs());
    Sampling->cpu_ns.push_back(ProcessCpuNs());
    Sampling->calls.push_back(D2xxCalls());
}

void ShareCpu(std::vector<Step>& steps, const CpuSamples& samples) {
    auto at = [&](uint64_t t_us, uint64_t& cpu, uint32_t& calls) {
        const size_t k = size_t(std::lower_bound(samples.at_us.begin(), samples.at_us.end(), t_us) -
                                samples.at_us.begin());
        cpu = k < samples.cpu_ns.size() ? samples.cpu_ns[k] : samples.end_cpu_ns;
        calls = k < samples.calls.size() ? samples.calls[k] : samples.end_calls;
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        uint64_t cpu0 = 0, cpu1 = samples.end_cpu_ns;
        uint32_t calls0 = 0, calls1 = samples.end_calls;
        if (i > 0) at(steps[i].start_us, cpu0, calls0);
        if (i + 1 < steps.size()) at(steps[i + 1].start_us, cpu1, calls1);
        steps[i].cpu_ns = cpu1 - cpu0;
        steps[i].calls = calls1 - calls0;
    }
}

double Ms(uint64_t ns) { return double(ns) / double(NsPerMs); }
double Ratio(uint64_t taken_ns, uint64_t bound_ns) { return bound_ns ? double(taken_ns) / double(bound_ns) : 0.0; }
uint64_t TakenNs(const Step& step) { return (step.end_us - step.start_us) * NsPerUs; }

// A step, a phase or the total: taken against the bound and its parts, or, on the
// real clock, the CPU time.
struct Row {
    std::string name;
    uint64_t taken_ns = 0;
    Bound bound;
    uint64_t cpu_ns = 0;
    uint32_t calls = 0;
    uint32_t steps = 0;
};

struct Tables {
    std::vector<Row> steps;
    std::vector<Row> phases;  // the phases that have steps, in the order of Phase
    Row total;
};

Tables Tabulate(const std::vector<Step>& steps, const std::vector<Bound>& bounds) {
    Tables t;
    Row phases[PhaseCount];
    for (size_t p = 0; p < PhaseCount; ++p) phases[p].name = bench::PhaseName(Phase(p));
    t.total.name = "total";
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        Row row;
        row.name = step.name;
        row.taken_ns = TakenNs(step);
        row.bound = bounds[i];
        row.cpu_ns = step.cpu_ns;
        row.calls = step.calls;
        row.steps = 1;
        t.steps.push_back(row);
        for (Row* sum : {&phases[size_t(step.phase)], &t.total}) {
            sum->taken_ns += row.taken_ns;
            sum->bound.Add(row.bound);
            sum->cpu_ns += row.cpu_ns;
            sum->calls += row.calls;
            sum->steps += 1;
        }
    }
    for (const Row& row : phases) {
        if (row.steps > 0) t.phases.push_back(row);
    }
    return t;
}

// --- One measurement ---------------------------------------------------------------

struct Measurement {
    std::vector<Step> steps;
    std::vector<Bound> bounds;  // parallel to steps
    Tables tables;              // the steps and bounds as the tables and the page show them
    RunRecord record;
    bench::ModelCheck check;
    uint64_t activation_frame_us = 0;  // the closing frame's arrival at the device on the line
    std::string error;
};

Measurement Measure(const Scenario& scenario, uint32_t sleep_tick_us, Clock clock) {
    Measurement m;
    CpuSamples samples;
    try {
        const World world = MakeWorld(scenario, sleep_tick_us);
        if (clock == Clock::Real) sim::UseRealClock();
        Sampling = &samples;
        sim::OnProgramWrite(SampleAtWrite);
        const uint64_t cpu0 = ProcessCpuNs();
        const uint32_t result = UpdateWorker(nullptr);
        samples.end_cpu_ns = ProcessCpuNs();
        samples.end_calls = D2xxCalls();
        for (uint64_t& cpu : samples.cpu_ns) cpu -= cpu0;
        samples.end_cpu_ns -= cpu0;
        m.record = TakeRecord();
        if (result != 0) m.error = "the update failed: UpdateWorker gave " + std::to_string(result);
        const auto& frames = sim::DeviceFrames(world.alpha);
        if (!frames.empty()) m.activation_frame_us = frames.back().at_us;
    } catch (const sim::TimeLimitReached&) {
        m.error = "the run did not end within its time limit";
    }
    sim::OnProgramWrite(nullptr);
    Sampling = nullptr;
    sim::SetSleepGranularityUs(ExactSleepUs);
    if (!m.error.empty()) return m;
    m.steps = bench::CutSteps(m.record);
    ShareCpu(m.steps, samples);
    for (const Step& step : m.steps) m.bounds.push_back(bench::StepBound(step, m.record, m.check));
    m.tables = Tabulate(m.steps, m.bounds);
    return m;
}

void PrintHeader(const char* first, Clock clock) {
    if (clock == Clock::Virtual) {
        std::printf("  %-36s %10s %10s %7s   %9s %9s %8s %9s\n", first, "taken ms", "bound ms", "ratio", "wire",
                    "device", "delivery", "waits");
    } else {
        std::printf("  %-36s %10s %10s %7s   %9s %7s %9s\n", first, "taken ms", "bound ms", "ratio", "CPU ms",
                    "CPU %", "calls/s");
    }
}

void PrintRow(const Row& r, Clock clock) {
    const uint64_t b = r.bound.Total();
    std::printf("  %-36s %10.3f %10.3f %7.4f   ", r.name.c_str(), Ms(r.taken_ns), Ms(b), Ratio(r.taken_ns, b));
    if (clock == Clock::Virtual) {
        std::printf("%9.3f %9.3f %8.3f %9.3f\n", Ms(r.bound.wire_ns), Ms(r.bound.device_ns), Ms(r.bound.delivery_ns),
                    Ms(r.bound.waits_ns));
    } else {
        const double seconds = double(r.taken_ns) / 1e9;
        std::printf("%9.1f %7.2f %9.0f\n", Ms(r.cpu_ns), r.taken_ns ? 100.0 * double(r.cpu_ns) / double(r.taken_ns) : 0.0,
                    seconds > 0 ? r.calls / seconds : 0.0);
    }
}

std::string ModelCheckText(const bench::ModelCheck& c) {
    char text[300];
    std::snprintf(text, sizeof text,
                  "model check: %u exchanges, %u exchanges or steps below their bound, %u replies off the predicted "
                  "time, %u of an unexpected length, %u requests other than the design's; most beyond the bound "
                  "%.3f ms",
                  c.exchanges, c.below_bound, c.off_timing, c.unexpected, c.off_design, Ms(c.max_excess_ns));
    return text;
}

// The step that took the most beyond its bound, as a ratio.
const Row& WorstStep(const Tables& t) {
    size_t worst = 0;
    for (size_t i = 1; i < t.steps.size(); ++i) {
        if (Ratio(t.steps[i].taken_ns, t.steps[i].bound.Total()) >
            Ratio(t.steps[worst].taken_ns, t.steps[worst].bound.Total()))
            worst = i;
    }
    return t.steps[worst];
}

// Whether the run held together and (exact sleeps on the virtual clock) met the
// targets.
bool Verdict(uint32_t sleep_tick_us, Clock clock, const Measurement& m) {
    if (!m.error.empty() || !m.check.Holds()) return false;
    if (clock == Clock::Real || sleep_tick_us != ExactSleepUs) return true;
    const Tables& t = m.tables;
    const Row& worst = WorstStep(t);
    return Ratio(t.total.taken_ns, t.total.bound.Total()) <= TotalRatioTarget &&
           Ratio(worst.taken_ns, worst.bound.Total()) <= StepRatioTarget;
}

// Prints the tables; returns the verdict.
bool Print(const Scenario& scenario, uint32_t sleep_tick_us, Clock clock, const Measurement& m) {
    if (clock == Clock::Real) {
        std::printf("\n%s, real clock, native host sleeps\n", scenario.title);
    } else {
        std::printf("\n%s, host sleeps %s\n", scenario.title,
                    sleep_tick_us == 0 ? "exact (1 ms polls last 1 ms)" : "in whole 15.625 ms ticks");
    }
    if (!m.error.empty()) {
        std::printf("  FAILED: %s\n", m.error.c_str());
        return false;
    }
    const Tables& t = m.tables;
    PrintHeader("step", clock);
    for (const Row& row : t.steps) PrintRow(row, clock);
    PrintHeader("phase", clock);
    for (const Row& row : t.phases) PrintRow(row, clock);
    PrintRow(t.total, clock);
    std::printf("  %s\n", ModelCheckText(m.check).c_str());
    const double ratio = Ratio(t.total.taken_ns, t.total.bound.Total());
    const bool verdict = Verdict(sleep_tick_us, clock, m);
    if (clock == Clock::Virtual && sleep_tick_us == ExactSleepUs) {
        const Row& worst = WorstStep(t);
        std::printf("  total ratio %.4f, target <= %.2f; worst step %.4f (%s), target <= %.2f: %s\n", ratio,
                    TotalRatioTarget, Ratio(worst.taken_ns, worst.bound.Total()), worst.name.c_str(),
                    StepRatioTarget, verdict ? "met" : "MISSED");
    } else if (clock == Clock::Virtual) {
        std::printf("  total ratio %.4f (no target: what an unraised timer resolution costs)\n", ratio);
    } else {
        std::printf("  total ratio %.4f (no target: the core on the simulator's real clock, natively)\n", ratio);
    }
    return verdict;
}

// The page shows the first two; every scenario is timed and held to the targets.
const Scenario Direct = {"Direct update: one NorvikAlpha, s_version 0x0130", "direct", 0};
const Scenario Bridged = {"Bridged update: NorvikAlpha with a NorvikBravo behind its bridge", "bridged", StartVersion};
const Scenario BehindCurrent = {"Bridged update: NorvikAlpha with a NorvikBravo behind its bridge that is current",
                                "behind-current", BehindCurrentVersion};
const Scenario* const Scenarios[] = {&Direct, &Bridged, &BehindCurrent};
constexpr size_t PageScenarios = 2;
const uint32_t SleepTicks[] = {ExactSleepUs, WindowsTickUs};

// --- The page's figures ------------------------------------------------------------

// ms with three decimals and a space between thousands, as the page writes them.
std::string PageMs(uint64_t ns) {
    char digits[40];
    std::snprintf(digits, sizeof digits, "%.3f", Ms(ns));
    std::string text = digits;
    const size_t point = text.find('.');
    for (size_t at = point; at > 3; at -= 3) text.insert(at - 3, " ");
    return text;
}

std::string PageRatio(uint64_t taken_ns, uint64_t bound_ns) {
    char text[20];
    std::snprintf(text, sizeof text, "%.4f", Ratio(taken_ns, bound_ns));
    return text;
}

// The marked blocks of docs/performance.md, as bench/page.py finds them.
void BeginBlock(std::ostringstream& out, const char* name) {
    out << "<!-- " << name << ": written by update_bench, do not edit by hand -->\n\n";
}
void EndBlock(std::ostringstream& out, const char* name) { out << "\n<!-- end of " << name << " -->\n"; }

struct ScenarioRuns {
    const Scenario* scenario;
    Measurement runs[2];  // parallel to SleepTicks
};

void SummaryBlock(std::ostringstream& out, const std::vector<ScenarioRuns>& all) {
    BeginBlock(out, "virtual-clock summary");
    out << "| Measurement | Target | Result |\n|---|---|---|\n";
    for (const ScenarioRuns& s : all) {
        const Tables& t = s.runs[0].tables;
        const Row& worst = WorstStep(t);
        const bool met = Verdict(ExactSleepUs, Clock::Virtual, s.runs[0]);
        char targets[80];
        std::snprintf(targets, sizeof targets, "total ratio ≤ %.2f, every step ≤ %.2f", TotalRatioTarget,
                      StepRatioTarget);
        out << "| 1. Virtual clock, exact 1 ms sleeps: " << s.scenario->key << " update | " << targets << " | **"
            << PageRatio(t.total.taken_ns, t.total.bound.Total()) << "** (" << PageMs(t.total.taken_ns)
            << " ms against " << PageMs(t.total.bound.Total()) << " ms); worst step "
            << PageRatio(worst.taken_ns, worst.bound.Total()) << " (" << worst.name << ") — "
            << (met ? "met" : "**missed**") << " |\n";
    }
    out << "| 2. Virtual clock, sleeps in whole 15.625 ms ticks | none (shows the cost) |";
    const char* separator = " ";
    for (const ScenarioRuns& s : all) {
        const Tables& exact = s.runs[0].tables;
        const Tables& ticks = s.runs[1].tables;
        out << separator << s.scenario->key << " **" << PageRatio(ticks.total.taken_ns, ticks.total.bound.Total())
            << "** (+" << PageMs(ticks.total.taken_ns - exact.total.taken_ns) << " ms)";
        separator = ", ";
    }
    out << " |\n\nModel check of each run:\n\n";
    for (const ScenarioRuns& s : all) {
        for (size_t k = 0; k < 2; ++k) {
            out << "- " << s.scenario->key << ", "
                << (SleepTicks[k] == ExactSleepUs ? "exact sleeps" : "15.625 ms ticks") << ": "
                << ModelCheckText(s.runs[k].check).substr(sizeof "model check: " - 1) << ".\n";
        }
    }
    EndBlock(out, "virtual-clock summary");
}

void PhaseBlock(std::ostringstream& out, const ScenarioRuns& s, const char* name) {
    BeginBlock(out, name);
    out << "| Phase | steps | taken (1 ms) | bound (1 ms) | ratio | taken (15.625 ms) | bound (15.625 ms) | ratio |\n"
        << "|---|---:|---:|---:|---:|---:|---:|---:|\n";
    const Tables& exact = s.runs[0].tables;
    const Tables& ticks = s.runs[1].tables;
    for (size_t p = 0; p <= exact.phases.size() && p <= ticks.phases.size(); ++p) {
        const bool total = p == exact.phases.size();
        const Row& a = total ? exact.total : exact.phases[p];
        const Row& b = total ? ticks.total : ticks.phases[p];
        const char* strong = total ? "**" : "";
        out << "| " << strong << a.name << strong << " | " << a.steps << " | " << strong << PageMs(a.taken_ns)
            << strong << " | " << strong << PageMs(a.bound.Total()) << strong << " | " << strong
            << PageRatio(a.taken_ns, a.bound.Total()) << strong << " | " << strong << PageMs(b.taken_ns) << strong
            << " | " << strong << PageMs(b.bound.Total()) << strong << " | " << strong
            << PageRatio(b.taken_ns, b.bound.Total()) << strong << " |\n";
    }
    EndBlock(out, name);
}

void StepBlock(std::ostringstream& out, const ScenarioRuns& s, const char* name) {
    BeginBlock(out, name);
    out << "| Step (exact 1 ms sleeps) | taken | bound | ratio | wire | device | delivery | pauses |\n"
        << "|---|---:|---:|---:|---:|---:|---:|---:|\n";
    const Tables& t = s.runs[0].tables;
    for (const Row& r : t.steps) {
        out << "| " << r.name << " | " << PageMs(r.taken_ns) << " | " << PageMs(r.bound.Total()) << " | "
            << PageRatio(r.taken_ns, r.bound.Total()) << " | " << PageMs(r.bound.wire_ns) << " | "
            << PageMs(r.bound.device_ns) << " | " << PageMs(r.bound.delivery_ns) << " | "
            << PageMs(r.bound.waits_ns) << " |\n";
    }
    EndBlock(out, name);
}

std::vector<ScenarioRuns> MeasureAll() {
    std::vector<ScenarioRuns> all;
    for (size_t n = 0; n < PageScenarios; ++n) {
        ScenarioRuns s{Scenarios[n], {}};
        for (size_t k = 0; k < 2; ++k) s.runs[k] = Measure(*Scenarios[n], SleepTicks[k], Clock::Virtual);
        all.push_back(std::move(s));
    }
    return all;
}

bool AllHold(const std::vector<ScenarioRuns>& all) {
    for (const ScenarioRuns& s : all) {
        for (size_t k = 0; k < 2; ++k) {
            if (!s.runs[k].error.empty()) {
                std::fprintf(stderr, "update_bench: %s: %s\n", s.scenario->key, s.runs[k].error.c_str());
                return false;
            }
        }
    }
    return true;
}

int PrintMarkdown() {
    const std::vector<ScenarioRuns> all = MeasureAll();
    if (!AllHold(all)) return 1;
    std::ostringstream out;
    SummaryBlock(out, all);
    PhaseBlock(out, all[0], "direct phases");
    PhaseBlock(out, all[1], "bridged phases");
    StepBlock(out, all[0], "direct steps");
    StepBlock(out, all[1], "bridged steps");
    std::fputs(out.str().c_str(), stdout);
    bool met = true;
    for (const ScenarioRuns& s : all) met = Verdict(ExactSleepUs, Clock::Virtual, s.runs[0]) && met;
    return met ? 0 : 1;
}

// The technician's figures: the direct and the bridged update in whole seconds,
// from the device's detection to the end of its removal wait, with exact 1 ms
// sleeps (the timer resolution the program asks Windows for) and with whole
// 15.625 ms ticks (what a program gets whose 1 ms timer resolution is not granted).
int PrintGuide() {
    const std::vector<ScenarioRuns> all = MeasureAll();
    if (!AllHold(all)) return 1;
    const auto seconds = [](uint64_t ns) { return long(double(ns) / 1e9 + 0.5); };
    const Tables& direct = all[0].runs[0].tables;
    const Tables& bridged = all[1].runs[0].tables;
    uint64_t programming_ns = 0;
    for (const Row& r : direct.phases) {
        if (r.name == bench::PhaseName(Phase::Programming)) programming_ns = r.taken_ns;
    }
    std::ostringstream out;
    BeginBlock(out, "update times");
    out << "From connecting the device to \"" << msg::Disconnect << "\" an update takes\n"
        << "about " << seconds(direct.total.taken_ns) << " s for a device alone and about "
        << seconds(bridged.total.taken_ns) << " s for a device with a second one\n"
        << "behind its bridge; writing the firmware is about " << seconds(programming_ns)
        << " s of it for each device.\n"
        << "On a PC whose Windows keeps its clock coarse for TAMLIN, the same updates\n"
        << "take up to about "
        << seconds(all[0].runs[1].tables.total.taken_ns) << " s and " << seconds(all[1].runs[1].tables.total.taken_ns)
        << " s; that is no fault.\n";
    EndBlock(out, "update times");
    std::fputs(out.str().c_str(), stdout);
    return 0;
}

// One line per bar of the timeline: each phase of the exact-sleep runs, with its
// bound's parts.
int PrintCsv() {
    const std::vector<ScenarioRuns> all = MeasureAll();
    if (!AllHold(all)) return 1;
    std::printf("update,bar,taken_ms,bound_ms,wire_ms,device_ms,delivery_ms,pauses_ms\n");
    for (const ScenarioRuns& s : all) {
        for (const Row& r : s.runs[0].tables.phases) {
            std::printf("%s,%s,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f\n", s.scenario->key, r.name.c_str(), Ms(r.taken_ns),
                        Ms(r.bound.Total()), Ms(r.bound.wire_ns), Ms(r.bound.device_ns), Ms(r.bound.delivery_ns),
                        Ms(r.bound.waits_ns));
        }
    }
    return 0;
}

int PrintSpan() {
    const Measurement m = Measure(Bridged, ExactSleepUs, Clock::Virtual);
    if (!m.error.empty() || m.steps.empty()) {
        std::fprintf(stderr, "update_bench: %s\n", m.error.c_str());
        return 1;
    }
    // Up to the closing frame of the device on the line: the steps before the
    // removal wait, less what follows that frame's arrival.
    uint64_t bound_ns = 0;
    size_t last = 0;
    for (size_t i = 0; i < m.steps.size(); ++i) {
        if (m.steps[i].phase == Phase::RemovalWait) break;
        bound_ns += m.bounds[i].Total();
        last = i;
    }
    bound_ns -= bench::TailAfterLastRequestNs(m.steps[last], m.record);
    std::printf("span_taken_ms %.3f\n", double(m.activation_frame_us) / 1000.0);
    std::printf("span_bound_ms %.3f\n", Ms(bound_ns));
    return 0;
}

// The host's cost of the worker's waiting rhythm alone: one 1 ms sleep after
// another, as the exchange polls an empty queue.
int PrintSleepCost() {
    const auto start = std::chrono::steady_clock::now();
    const uint64_t cpu0 = ProcessCpuNs();
    long sleeps = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(SleepCostSeconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++sleeps;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = double(ProcessCpuNs() - cpu0) / 1e9;
    std::printf("native 1 ms sleeps: %ld in %.2f s (%.3f ms each), CPU %.3f s = %.2f %% of one core\n", sleeps, wall,
                1000.0 * wall / double(sleeps), cpu, 100.0 * cpu / wall);
    return 0;
}

void PrintIntroduction() {
    std::printf("TAMLIN update benchmark: the simulator at %u baud, FT232R delivery (latency %u ms,\n"
                "event character %u), the devices' own times. Times in ms. The bound's parts: wire\n"
                "(requests, replies, the bridge's relay), device (the time before each reply), delivery\n"
                "(the adapter's handover of each reply's last byte), waits (the design's pauses: %u ms\n"
                "after each exchange, break, settle, the %u ms probe rhythm, an unanswered request's limit,\n"
                "the removal wait's rhythm).\n",
                unsigned(bench::LineBaud), unsigned(bench::AdapterLatencyMs), unsigned(bench::AdapterEventChar),
                unsigned(bench::ExchangePauseMs), unsigned(bench::ProbePassMs));
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc == 2 ? argv[1] : "";
    if (std::strcmp(mode, "--span") == 0) return PrintSpan();
    if (std::strcmp(mode, "--markdown") == 0) return PrintMarkdown();
    if (std::strcmp(mode, "--csv") == 0) return PrintCsv();
    if (std::strcmp(mode, "--guide") == 0) return PrintGuide();
    if (std::strcmp(mode, "--sleep-cost") == 0) return PrintSleepCost();
    if (std::strcmp(mode, "--real-clock") == 0) {
        PrintIntroduction();
        return Print(Bridged, ExactSleepUs, Clock::Real, Measure(Bridged, ExactSleepUs, Clock::Real)) ? 0 : 1;
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: update_bench [--markdown | --csv | --guide | --real-clock | --sleep-cost | --span]\n");
        return 2;
    }
    PrintIntroduction();
    bool ok = true;
    for (const Scenario* scenario : Scenarios) {
        for (uint32_t tick : SleepTicks) {
            ok = Print(*scenario, tick, Clock::Virtual, Measure(*scenario, tick, Clock::Virtual)) && ok;
        }
    }
    return ok ? 0 : 1;
}
