// The update benchmark: a direct and a bridged update against the simulator,
// each step's time against the link's bound, on the virtual clock with exact host
// sleeps and with sleeps that last whole 15.625 ms scheduler ticks.
//
//   update_bench              the four tables on the virtual clock (under a second)
//   update_bench --real-clock the bridged update on the real clock, natively, with
//                             the process's CPU time per step (about 40 s)
//   update_bench --sleep-cost the CPU time of 10 s of 1 ms sleeps on this host, for
//                             telling the waiting rhythm's cost from the rest
//   update_bench --span       the bridged update's span from the adapter's open to
//                             the closing frame's arrival at the device on the line,
//                             taken and bound, as bench/wine_measure.sh uses it
//
// The steps are timed by playing the cycle's operations in the cycle's own order
// with a clock reading between them. On the virtual clock a run of RunUpdateCycle
// itself in a fresh world must put the very same bytes on the line at the very
// same times, or the benchmark fails: the timed steps are those of the real cycle.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "app/status_log.h"
#include "bench/bench.h"
#include "host/host.h"
#include "link/link.h"
#include "sim/program_state.h"
#include "update/update.h"

namespace {

using bench::Bound;
using bench::NsPerMs;
using bench::NsPerUs;
using bench::Phase;
using bench::RunRecord;
using bench::Step;

constexpr uint16_t StartVersion = 0x0130;
constexpr uint32_t ExactSleepUs = 0;
constexpr uint32_t WindowsTickUs = 15625;
constexpr uint64_t RunLimitMs = 600000;  // far above any update; ends a run that hangs
constexpr double TotalRatioTarget = 1.03;
constexpr size_t PhaseCount = size_t(Phase::Count_);
constexpr uint32_t SleepCostSeconds = 10;

struct Scenario {
    const char* title;
    bool bridged;
};

enum class Clock { Virtual, Real };

struct World {
    int alpha = -1;
    int bravo = -1;
};


// A NorvikAlpha one version behind the image on the line, with a NorvikBravo
// behind its bridge for the bridged update; the adapter plugged in and ready.
World MakeWorld(const Scenario& scenario, uint32_t sleep_tick_us) {
    sim::Reset();
    ResetProgramState();
    sim::SetSleepGranularityUs(sleep_tick_us);
    sim::SetTimeLimitMs(RunLimitMs);
    sim::PlugAdapter(true);
    World world;
    world.alpha = sim::AddModelDevice(sim::AlphaHwId, StartVersion);
    sim::ConnectDevice(world.alpha);
    if (scenario.bridged) {
        world.bravo = sim::AddModelDevice(sim::BravoHwId, StartVersion);
        sim::ConnectBehind(world.alpha, world.bravo);
    }
    return world;
}

RunRecord TakeRecord(uint64_t latency_set_us) {
    RunRecord record;
    record.end_us = sim::NowUs();
    record.writes = sim::ProgramWrites();
    record.line = sim::LineLog();
    // The adapter starts its latency timer at the USB frame after the setting.
    record.latency_restart_ns = (latency_set_us * NsPerUs + NsPerMs - 1) / NsPerMs * NsPerMs;
    record.delivered_ns =
        bench::ReplayDelivery(record.line, AdapterLatencyMs, AdapterEventChar, record.latency_restart_ns);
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

// --- The cycle, step by step -----------------------------------------------------

class StepClock {
public:
    explicit StepClock(std::vector<Step>& steps)
        : steps_(steps), mark_(sim::NowUs()), cpu_(ProcessCpuNs()), calls_(D2xxCalls()) {}
    void End(const char* name, Phase phase, bool bridged, uint32_t pause_ms = 0) {
        const uint64_t now = sim::NowUs();
        const uint64_t cpu = ProcessCpuNs();
        const uint32_t calls = D2xxCalls();
        steps_.push_back(Step{name, phase, bridged, pause_ms, mark_, now, cpu - cpu_, calls - calls_});
        mark_ = now;
        cpu_ = cpu;
        calls_ = calls;
    }

private:
    std::vector<Step>& steps_;
    uint64_t mark_;
    uint64_t cpu_;
    uint32_t calls_;
};

// The step names of one programming pass, and whether it runs through the bridge.
struct PassNames {
    const char* programming;
    const char* identity_again;
    const char* closing_frame;
    bool bridged;
};
constexpr PassNames BridgedPass = {"programming behind the bridge", "identity behind the bridge again",
                                   "closing frame behind the bridge", true};
constexpr PassNames DirectPass = {"programming", "identity again", "closing frame", false};

// A programming pass as the cycle makes it: the frames, the identity read once
// more, the closing frame.
int32_t TimedProgramPass(StepClock& clock, const PassNames& names) {
    DeferredFrame.length = 0;
    int32_t result = ProgramImage();
    clock.End(names.programming, Phase::Programming, names.bridged);
    if (result != 0) return result;
    result = QueryIdentity();
    LogIdentity();
    clock.End(names.identity_again, Phase::Identity, names.bridged);
    if (result != 0) return result;
    result = SendClosingFrame();
    clock.End(names.closing_frame, Phase::ClosingFrame, names.bridged);
    return result;
}

// RunUpdateCycle's operations in its order, with the clock read between them.
int32_t TimedCycle(std::vector<Step>& steps, uint64_t& latency_set_us) {
    StepClock clock(steps);
    AcquireAdapter();
    SetAdapterLatency();
    latency_set_us = sim::NowUs();
    SetAdapterChars();
    BreakPulse();
    int32_t result = DetectDevice(10);
    clock.End("break, probes to the fourth answer", Phase::Detection, false, BreakPulseMs);
    if (result != 0) return result;
    result = QueryIdentity();
    LogIdentity();
    clock.End("identity", Phase::Identity, false);
    if (result != 0) return result;

    const int32_t bridge = RequestBridge();
    clock.End(bridge == 0 ? "bridge request, accepted" : "bridge request, 3 unanswered",
              Phase::BridgeRequest, false);
    if (bridge == 0) {
        StatusAddLine("Bridge mode activated");
        result = DetectDevice(1);
        clock.End("probes behind the bridge", Phase::Detection, true);
        if (result != 0) return result;
        result = QueryIdentity();
        LogIdentity();
        clock.End("identity behind the bridge", Phase::Identity, true);
        if (result != 0) return result;
        result = TimedProgramPass(clock, BridgedPass);
        if (result != 0) return result;
    }

    BreakPulse();
    HostSleep(BreakSettleMs);
    result = QueryIdentity();
    if (bridge == 0) LogIdentity();
    clock.End("break, settle, identity", Phase::Identity, false, BreakPulseMs + BreakSettleMs);
    if (result != 0) return result;
    return TimedProgramPass(clock, DirectPass);
}

bool SameWrites(const std::vector<sim::ProgramWrite>& a, const std::vector<sim::ProgramWrite>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].at_us != b[i].at_us || a[i].bytes != b[i].bytes) return false;
    }
    return true;
}

// --- One measurement ---------------------------------------------------------------

struct Measurement {
    std::vector<Step> steps;
    std::vector<Bound> bounds;  // parallel to steps
    RunRecord record;
    bench::ModelCheck check;
    uint64_t activation_frame_us = 0;  // the closing frame's arrival at the device on the line
    std::string error;
};

Measurement Measure(const Scenario& scenario, uint32_t sleep_tick_us, Clock clock) {
    Measurement m;
    try {
        RunRecord real;
        int32_t real_result = 0;
        if (clock == Clock::Virtual) {
            // The real cycle first: what it puts on the line, and when.
            MakeWorld(scenario, sleep_tick_us);
            real_result = RunUpdateCycle();
            real = TakeRecord(0);
        }
        const World world = MakeWorld(scenario, sleep_tick_us);
        if (clock == Clock::Real) sim::UseRealClock();
        uint64_t latency_set_us = 0;
        const int32_t timed_result = TimedCycle(m.steps, latency_set_us);
        m.record = TakeRecord(latency_set_us);
        if (real_result != 0 || timed_result != 0) {
            m.error = "the update failed: RunUpdateCycle gave " + std::to_string(real_result) +
                      ", the timed steps " + std::to_string(timed_result);
        } else if (clock == Clock::Virtual &&
                   (!SameWrites(real.writes, m.record.writes) || real.end_us != m.record.end_us)) {
            m.error = "the timed steps differ from RunUpdateCycle on the line";
        }
        const auto& frames = sim::DeviceFrames(world.alpha);
        if (!frames.empty()) m.activation_frame_us = frames.back().at_us;
    } catch (const sim::TimeLimitReached&) {
        m.error = "the run did not end within its time limit";
    }
    sim::SetSleepGranularityUs(ExactSleepUs);
    if (!m.error.empty()) return m;
    for (const Step& step : m.steps) m.bounds.push_back(bench::StepBound(step, m.record, m.check));
    return m;
}

double Ms(uint64_t ns) { return double(ns) / double(NsPerMs); }
double Ratio(uint64_t taken_ns, uint64_t bound_ns) { return bound_ns ? double(taken_ns) / double(bound_ns) : 0.0; }
uint64_t TakenNs(const Step& step) { return (step.end_us - step.start_us) * NsPerUs; }

// Steps, then phases, then the total: taken against the bound and its parts, or,
// on the real clock, the CPU time.
struct Row {
    const char* name;
    uint64_t taken_ns = 0;
    Bound bound;
    uint64_t cpu_ns = 0;
    uint32_t calls = 0;
};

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
    std::printf("  %-36s %10.3f %10.3f %7.4f   ", r.name, Ms(r.taken_ns), Ms(b), Ratio(r.taken_ns, b));
    if (clock == Clock::Virtual) {
        std::printf("%9.3f %9.3f %8.3f %9.3f\n", Ms(r.bound.wire_ns), Ms(r.bound.device_ns), Ms(r.bound.delivery_ns),
                    Ms(r.bound.waits_ns));
    } else {
        const double seconds = double(r.taken_ns) / 1e9;
        std::printf("%9.1f %7.2f %9.0f\n", Ms(r.cpu_ns), r.taken_ns ? 100.0 * double(r.cpu_ns) / double(r.taken_ns) : 0.0,
                    seconds > 0 ? r.calls / seconds : 0.0);
    }
}

// Prints the table; returns whether the run held together and (exact sleeps on the
// virtual clock) met the target.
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
    Row phases[PhaseCount];
    Row total;
    total.name = "total";
    for (size_t p = 0; p < PhaseCount; ++p) phases[p].name = bench::PhaseName(Phase(p));
    PrintHeader("step", clock);
    for (size_t i = 0; i < m.steps.size(); ++i) {
        const Step& step = m.steps[i];
        Row row;
        row.name = step.name;
        row.taken_ns = TakenNs(step);
        row.bound = m.bounds[i];
        row.cpu_ns = step.cpu_ns;
        row.calls = step.calls;
        PrintRow(row, clock);
        for (Row* sum : {&phases[size_t(step.phase)], &total}) {
            sum->taken_ns += row.taken_ns;
            sum->bound.Add(row.bound);
            sum->cpu_ns += row.cpu_ns;
            sum->calls += row.calls;
        }
    }
    PrintHeader("phase", clock);
    for (const Row& row : phases) PrintRow(row, clock);
    PrintRow(total, clock);

    const bench::ModelCheck& c = m.check;
    std::printf("  model check: %u exchanges, %u below their bound, %u replies off the predicted time, "
                "%u of an unexpected length; most beyond the bound %.3f ms\n",
                c.exchanges, c.below_bound, c.off_timing, c.unexpected, Ms(c.max_excess_ns));
    const bool model_ok = c.below_bound == 0 && c.off_timing == 0 && c.unexpected == 0;
    const double ratio = Ratio(total.taken_ns, total.bound.Total());
    if (clock == Clock::Virtual && sleep_tick_us == 0) {
        const bool met = model_ok && ratio <= TotalRatioTarget;
        std::printf("  total ratio %.4f, target <= %.2f: %s\n", ratio, TotalRatioTarget, met ? "met" : "MISSED");
        return met;
    }
    if (clock == Clock::Virtual) {
        std::printf("  total ratio %.4f (no target: what an unraised timer resolution costs)\n", ratio);
    } else {
        std::printf("  total ratio %.4f (no target: the core on the simulator's real clock, natively)\n", ratio);
    }
    return model_ok;
}

const Scenario Direct = {"Direct update: one NorvikAlpha, s_version 0x0130", false};
const Scenario Bridged = {"Bridged update: NorvikAlpha with a NorvikBravo behind its bridge", true};

int PrintSpan() {
    const Measurement m = Measure(Bridged, ExactSleepUs, Clock::Virtual);
    if (!m.error.empty() || m.steps.empty()) {
        std::fprintf(stderr, "update_bench: %s\n", m.error.c_str());
        return 1;
    }
    uint64_t bound_ns = 0;
    for (const Bound& b : m.bounds) bound_ns += b.Total();
    bound_ns -= bench::TailAfterLastRequestNs(m.steps.back(), m.record);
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
    std::printf("TAMLIN update benchmark: the simulator at 38400 baud, FT232R delivery (latency %u ms,\n"
                "event character %u), the devices' own times. Times in ms. The bound's parts: wire\n"
                "(requests, replies, the bridge's relay), device (the time before each reply), delivery\n"
                "(the adapter's handover of each reply's last byte), waits (the design's pauses: 20 ms\n"
                "after each exchange, break, settle, the 6 ms probe rhythm, an unanswered request's limit).\n",
                unsigned(AdapterLatencyMs), unsigned(AdapterEventChar));
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc == 2 ? argv[1] : "";
    if (std::strcmp(mode, "--span") == 0) return PrintSpan();
    if (std::strcmp(mode, "--sleep-cost") == 0) return PrintSleepCost();
    if (std::strcmp(mode, "--real-clock") == 0) {
        PrintIntroduction();
        return Print(Bridged, ExactSleepUs, Clock::Real, Measure(Bridged, ExactSleepUs, Clock::Real)) ? 0 : 1;
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: update_bench [--real-clock | --sleep-cost | --span]\n");
        return 2;
    }
    PrintIntroduction();
    bool ok = true;
    for (const Scenario* scenario : {&Direct, &Bridged}) {
        for (uint32_t tick : {ExactSleepUs, WindowsTickUs}) {
            ok = Print(*scenario, tick, Clock::Virtual, Measure(*scenario, tick, Clock::Virtual)) && ok;
        }
    }
    return ok ? 0 : 1;
}
