// The world's clock and its queue of timed events, played lazily up to "now".
#include <chrono>
#include <queue>
#include <thread>
#include <vector>

#include "sim/world.h"

namespace sim {

namespace {

struct Event {
    uint64_t at_ns;
    uint64_t seq;  // keeps events of the same instant in the order they were added
    std::function<void()> action;
    EventOwner owner;
};
struct Later {
    bool operator()(const Event& a, const Event& b) const {
        return a.at_ns != b.at_ns ? a.at_ns > b.at_ns : a.seq > b.seq;
    }
};

std::priority_queue<Event, std::vector<Event>, Later> Events;
uint64_t Now = 0;
uint64_t NextSeq = 0;
uint32_t TickBase = StartTickMs;
uint64_t TickStepNs = 0;  // 0: the tick count shows every millisecond
uint64_t LimitNs = 0;
bool Advancing = false;

bool RealClock = false;
uint64_t RealBaseNs = 0;
std::chrono::steady_clock::time_point RealStart;

uint64_t RealNowNs() {
    auto elapsed = std::chrono::steady_clock::now() - RealStart;
    return RealBaseNs + uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

}  // namespace

uint64_t NowNs() { return Now; }

void AdvanceTo(uint64_t t_ns) {
    // An event's action may call into the world (a D2XX call from a write hook,
    // a plug from the timeline); it must not start a second advance inside this one.
    if (Advancing) return;
    Advancing = true;
    struct Done {
        ~Done() { Advancing = false; }
    } done;
    for (;;) {
        const uint64_t event_at = Events.empty() ? Never : Events.top().at_ns;
        const uint64_t delivery_at = AdapterNextDelivery();
        const uint64_t next = event_at < delivery_at ? event_at : delivery_at;
        if (next == Never || next > t_ns) break;
        if (next > Now) Now = next;
        // Bytes that arrive at the very instant of a USB frame still go with it.
        if (event_at <= delivery_at) {
            Event event = std::move(const_cast<Event&>(Events.top()));
            Events.pop();
            event.action();
        } else {
            AdapterDeliver();
        }
    }
    if (t_ns > Now) Now = t_ns;
}

void CatchUp() { AdvanceTo(RealClock ? RealNowNs() : Now); }

void Schedule(uint64_t at_ns, std::function<void()> action, EventOwner owner) {
    Events.push(Event{at_ns, NextSeq++, std::move(action), owner});
}

void Reset() {
    Events = {};
    Now = 0;
    NextSeq = 0;
    TickBase = StartTickMs;
    TickStepNs = 0;
    LimitNs = 0;
    Advancing = false;
    RealClock = false;
    ResetLine();
    ResetAdapter();
    ResetDevices();
    ResetRecordings();
}

void SetTickBase(uint32_t tick_ms) { TickBase = tick_ms; }

void SetTickStepUs(uint32_t us) { TickStepNs = uint64_t(us) * NsPerUs; }

void UseRealClock() {
    RealBaseNs = Now;
    RealStart = std::chrono::steady_clock::now();
    RealClock = true;
}

uint64_t NowUs() {
    CatchUp();
    return Now / NsPerUs;
}

uint32_t NowTickMs() {
    CatchUp();
    const uint64_t shown = TickStepNs == 0 ? Now : Now / TickStepNs * TickStepNs;
    return TickBase + uint32_t(shown / NsPerMs);
}

void RunFor(uint32_t ms) {
    if (RealClock) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        CatchUp();
    } else {
        AdvanceTo(Now + uint64_t(ms) * NsPerMs);
    }
}

void SetTimeLimitMs(uint64_t ms) { LimitNs = ms * NsPerMs; }
uint64_t TimeLimitNs() { return LimitNs; }

void At(uint64_t at_us, std::function<void()> action) { Schedule(at_us * NsPerUs, std::move(action)); }

bool ClockIsReal() { return RealClock; }

uint64_t NextEventNs() { return Events.empty() ? Never : Events.top().at_ns; }

bool AppendWorldState(Bytes& out, size_t max_events, FlashCopy flash) {
    Bytes state;
    // The pending events by their times from now, in the order they will play;
    // a device's listen window with its device. A device's event that would come
    // to nothing is no part of the world's future and is left out, however long
    // it stays queued (a device reset or unplugged keeps its old window's end).
    auto pending = Events;
    Bytes times;
    uint64_t kept = 0, own = 0;
    for (; !pending.empty(); pending.pop()) {
        const Event& event = pending.top();
        int window_of = -1;
        if (event.owner.device >= 0) {
            const DeviceEvent what = DeviceEventNow(event.owner);
            if (what == DeviceEvent::Nothing) continue;
            if (what == DeviceEvent::Work) return false;
            window_of = event.owner.device;
        } else if (++own > max_events) {
            return false;
        }
        AppendValue(times, window_of);
        AppendValue(times, FromNow(event.at_ns, Now));
        ++kept;
    }
    AppendValue(state, kept);
    state.insert(state.end(), times.begin(), times.end());
    AppendValue(state, LimitNs == 0 ? uint64_t(0) : 1 + FromNow(LimitNs, Now));
    // Where within its millisecond the world stands: the adapter hands bytes over,
    // and the tick count moves, at whole milliseconds of the clock.
    AppendValue(state, Now % NsPerMs);
    // With a stepped tick count, where between two steps the world stands.
    AppendValue(state, TickStepNs);
    AppendValue(state, TickStepNs == 0 ? uint64_t(0) : Now % TickStepNs);
    AppendLineState(state);
    if (!AppendAdapterState(state) || !AppendDevicesState(state, flash)) return false;
    AppendRecordingsState(state);
    out.insert(out.end(), state.begin(), state.end());
    return true;
}

}  // namespace sim
