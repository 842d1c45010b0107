// The host seam of the Linux tests: tick count and sleep on the world's clock, and
// recordings in place of the COM ports, repaints, message boxes and posted commands.
#include <chrono>
#include <thread>

#include "host/host.h"
#include "sim/world.h"

namespace {

uint64_t SleepTickNs = 0;  // 0: sleeps last exactly their ms

// When a sleep of ms that starts now ends on the virtual clock.
uint64_t SleepEndNs(uint32_t ms) {
    const uint64_t now = sim::NowNs();
    const uint64_t ms_ns = uint64_t(ms) * sim::NsPerMs;
    if (SleepTickNs == 0 || ms == 0) return now + ms_ns;
    const uint64_t boundary = now / SleepTickNs * SleepTickNs;
    const uint64_t ticks = (ms_ns + SleepTickNs - 1) / SleepTickNs;
    return boundary + ticks * SleepTickNs;
}

}  // namespace

void sim::SetSleepGranularityUs(uint32_t us) { SleepTickNs = uint64_t(us) * sim::NsPerUs; }

uint32_t HostTickCount() { return sim::NowTickMs(); }

void HostSleep(uint32_t ms) {
    const uint64_t from_ns = sim::NowNs();
    if (sim::ClockIsReal()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        sim::CatchUp();
    } else {
        sim::AdvanceTo(SleepEndNs(ms));
    }
    sim::RecordSleep(ms, from_ns);
    const uint64_t limit = sim::TimeLimitNs();
    if (limit != 0 && sim::NowNs() >= limit) throw sim::TimeLimitReached{};
}

// Only counts: the status log calls it from both threads, so it must not touch
// the world, which belongs to the worker.
void HostRequestRepaint(void* window) {
    (void)window;
    sim::RecordRepaintRequest();
}

bool HostTouchComPort(const char* name) {
    sim::CatchUp();
    const uint32_t takes_ms = sim::RecordComPortTouch(name);
    if (takes_ms != 0) sim::RunFor(takes_ms);
    return false;
}

int HostMessageBox(void* owner, const char* text, const char* caption, unsigned style) {
    (void)owner;
    sim::CatchUp();
    return sim::RecordMessageBox(text, caption, style);
}

void HostPostCommand(void* window, unsigned command) {
    (void)window;
    sim::CatchUp();
    sim::RecordPostedCommand(command);
}
