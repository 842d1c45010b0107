// The simulator's inner seams between its parts (clock and events, line, adapter,
// devices); not for tests, which use sim.h. Everything runs on the one thread that
// calls into the world, inside the lazy advance of the clock.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/sim.h"

namespace sim {

// --- Clock and events (clock.cpp) ---------------------------------------------

constexpr uint64_t NsPerUs = 1000;
constexpr uint64_t NsPerMs = 1000000;
constexpr uint64_t Never = UINT64_MAX;

uint64_t NowNs();  // the world's time; on the real clock, after advancing to now
// Plays every event up to t_ns (never backwards) and sets the clock there.
void AdvanceTo(uint64_t t_ns);
// Plays every event up to the present: the real clock's now, or the virtual clock.
void CatchUp();
// Whose a pending event is, for saved copies: a device's (of the generation that
// scheduled it, and whether it ends the device's listen window), or the world's
// own (device -1: the timeline's, the line's, the operator rules').
struct EventOwner {
    int device = -1;
    uint64_t generation = 0;
    bool window = false;
};
void Schedule(uint64_t at_ns, std::function<void()> action, EventOwner owner = {});
bool ClockIsReal();
// When the earliest pending timeline event is due, or Never: for a call that
// waits, to tell whether anything can still come.
uint64_t NextEventNs();

// --- Line (line.cpp) ----------------------------------------------------------

// Sends count bytes at the line's rate from a transmitter that is free from
// free_ns on: back to back, deliver(byte) running as each byte's stop bit ends.
// free_ns moves on to the end of the last byte.
template <typename Deliver>
void SendAtLineRate(uint64_t& free_ns, const uint8_t* bytes, size_t count, const Deliver& deliver,
                    EventOwner owner = {}) {
    const uint64_t now = NowNs();
    const uint64_t start = free_ns > now ? free_ns : now;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t value = bytes[i];
        Schedule(start + (i + 1) * ByteTimeNs, [deliver, value] { deliver(value); }, owner);
    }
    free_ns = start + count * ByteTimeNs;
}

// The program's bytes onto the line, back to back from when the line is free.
void LineSendFromProgram(const Bytes& bytes);
uint32_t LinePendingFromProgram();  // written bytes not yet sent
uint64_t LineFreeFromProgramNs();    // when the last byte written will be on the line
// A byte whose stop bit ended now on the device side, on its way to the adapter.
void LineByteToProgram(uint8_t value);
void LineBreak(bool on);
bool LineBreakOn();

// --- Adapter (ft232r.cpp) -----------------------------------------------------

// A byte that reached the adapter's receive pin now.
void AdapterReceive(uint8_t value);
// The next instant at which the adapter hands bytes to the host queue, or Never.
uint64_t AdapterNextDelivery();
void AdapterDeliver();  // at AdapterNextDelivery()

// The simulator's own D2XX calls, one per call of adapter/d2xx_calls.h, with the
// library's names inside this namespace (sim::FT_Read, ...).
#define TAMLIN_SIM_DECLARE(ret, name, params, args) ret FT_##name params;
TAMLIN_D2XX_CALLS(TAMLIN_SIM_DECLARE)
#undef TAMLIN_SIM_DECLARE

// --- Devices (devices.cpp) ----------------------------------------------------

// A byte from the line reached the direct device now.
void DevicesReceiveFromLine(uint8_t value);
void DevicesBreak(bool on);
// Device id's view as the world last played it, without reading the clock or
// playing events up to now: for the stand-in's check after each call, which comes
// right after the call's own catch-up (the real clock is dear to read under Wine).
// Unlike Device, it leaves a stalled partial frame's drop uncounted until later.
const DeviceView& DeviceAsPlayed(int id);
// What a device's pending event would still do when it plays.
enum class DeviceEvent {
    Nothing,  // its device was reset or unplugged since, or its listen window already ended
    Window,   // it ends the listen window of a device still listening
    Work,     // a job, a reply's byte, the bridge opening: what no saved copy holds
};
DeviceEvent DeviceEventNow(const EventOwner& owner);

// --- Reset of each part (called by Reset) -------------------------------------

void ResetLine();
void ResetAdapter();
void ResetDevices();
void ResetRecordings();

// --- Saved copies (each part's share of AppendWorldState) ----------------------

template <typename T>
void AppendValue(Bytes& out, const T& value) {
    const uint8_t* at = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), at, at + sizeof value);
}
// A time as seen from now: how long until it comes, 0 once it has passed.
inline uint64_t FromNow(uint64_t at_ns, uint64_t now_ns) { return at_ns > now_ns ? at_ns - now_ns : 0; }

void AppendLineState(Bytes& out);
bool AppendAdapterState(Bytes& out);
bool AppendDevicesState(Bytes& out, FlashCopy flash);
void AppendRecordingsState(Bytes& out);

// --- Host recordings (recordings.cpp; written by sim_host.cpp) ------------------

uint64_t TimeLimitNs();  // 0: none
bool MayRecord(size_t entries_so_far);  // below the record limit
uint32_t RecordComPortTouch(const char* name);  // returns how long the touch takes (SlowComPort)
int RecordMessageBox(const char* text, const char* caption, unsigned style);
void RecordPostedCommand(unsigned command);
void RecordRepaintRequest();  // thread-safe
void RecordSleep(uint32_t ms, uint64_t from_ns);

}  // namespace sim
