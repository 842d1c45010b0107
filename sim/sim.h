// The simulated world that the Linux tests, the benchmarks and the stand-in
// FTD2XX.dll run the program against: a clock, the serial line at 38400 baud with
// its echo and break, an FT232R adapter with its delivery rules and device list,
// the devices' bootloaders (flash, identity, listen window, bridge), the
// operator's timeline and fault injection. It provides the D2XX calls of
// adapter/d2xx.h and the host seam of host/host.h.
//
// The world is advanced lazily: every D2XX call and every host call first plays
// all events up to now. On the virtual clock only HostSleep (and RunFor) move
// time, and a read that waits for bytes still to come, so a run is repeatable and
// takes no real time. Single-threaded: the program's worker is the test's own
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapter/d2xx.h"

namespace sim {

using Bytes = std::vector<uint8_t>;

// --- Clock ------------------------------------------------------------------

constexpr uint32_t StartTickMs = 0x00010000;  // tick count at the start of a run

// Resets the whole world: virtual clock at 0 µs (tick StartTickMs), adapter
// unplugged, no devices, no faults, no timeline, every record empty.
void Reset();

// The tick count that time 0 shows (to run across the counter's wrap).
void SetTickBase(uint32_t tick_ms);

// The tick count moves in steps of us microseconds, as Windows' millisecond tick
// count does at its timer's interrupt (15625 for 15.625 ms), whatever the timer
// resolution; 0 (after Reset): it shows every millisecond.
void SetTickStepUs(uint32_t us);

// Switches to the real clock (the stand-in DLL); sleeping then really sleeps.
void UseRealClock();

uint64_t NowUs();
uint32_t NowTickMs();

// Moves virtual time on by ms, playing every event on the way.
void RunFor(uint32_t ms);

// A bound on virtual time: once it is passed, HostSleep throws TimeLimitReached,
// which ends a run that would otherwise wait for ever (the test catches it).
struct TimeLimitReached {};
void SetTimeLimitMs(uint64_t ms);  // 0: no limit

// The host's sleep granularity on the virtual clock, for the benchmarks. 0 (the
// default): each HostSleep lasts exactly its ms. Otherwise the scheduler wakes the
// sleeper only at boundaries of ticks of us microseconds from time 0, as Windows
// does at its timer resolution (15625 for the default 15.625 ms): a sleep of ms
// ends ms rounded up to whole ticks after the tick boundary at or before the call,
// so on a boundary Sleep(1) lasts one whole tick and Sleep(20) two. The tick count
// stays exact. Reset does not change it; set it back to 0 when done.
void SetSleepGranularityUs(uint32_t us);

// --- Timeline ---------------------------------------------------------------

// Runs action when the clock reaches at_us (actions at the same time run in the
// order they were added).
void At(uint64_t at_us, std::function<void()> action);

// --- Adapter ----------------------------------------------------------------

struct AdapterSettings {
    bool open = false;
    uint32_t baud = 0;
    uint8_t word_length = 0, stop_bits = 0xFF, parity = 0xFF;
    uint16_t flow = 0xFFFF;
    uint8_t xon = 0xFF, xoff = 0xFF;  // the flow-control characters last given
    uint8_t latency_ms = 16;  // the chip's default until set
    uint8_t event_char = 0;
    bool event_enabled = false;
    // FT_SetChars's arguments as given (0xFF until it is called): the event
    // character's enable, the error character and its enable.
    uint8_t event_enable_arg = 0xFF, error_char = 0xFF, error_enable_arg = 0xFF;
    uint32_t open_flags = 0;  // of the open that succeeded last
    bool break_on = false;
    uint32_t opens = 0, closes = 0;
};

void PlugAdapter(bool plugged);
bool AdapterPlugged();
const AdapterSettings& Adapter();

// Every successful open of the adapter: when it was opened and when it was closed
// again (closed_us 0 while it is open), in order.
struct AdapterSession {
    uint64_t opened_us, closed_us;
};
const std::vector<AdapterSession>& AdapterSessions();

// The next k reads of the device list show the adapter's node with a device ID of
// 0, as a driver that is not ready yet does.
void SetListNotReady(int reads);

// The FTDI devices on the PC, as the library lists them. FT_CreateDeviceInfoList
// counts one node per entry present (a two-channel device is two nodes) and keeps
// that list until it is called again, as the library does; FT_GetDeviceInfoList
// writes one node for each of them into the caller's memory, whatever room the
// caller made. FT_OpenEx by description opens the first device of the list whose
// description matches and that no other program holds.
enum class Ftdi {
    Adapter,        // the FT232R adapter that the line hangs on, while it is plugged in
    SecondAdapter,  // another FT232R adapter, "FT232R USB UART" too, with nothing on its line
    OtherDevice,    // an FT232R in another product, with a description of its own
    DualChannel,    // a two-channel device: two nodes, its channels A and B
    HeldElsewhere,  // an FT232R that another program holds open: its node shows the
                    // open flag and nothing else, and it cannot be opened
};
// The scenario's word for a kind: "adapter", "second-adapter", "other", "dual", "held".
const char* FtdiName(Ftdi kind);
// The devices in the order of the library's list. The adapter stands where Adapter
// is, or last when the order leaves it out. Reset makes it {Adapter}.
void ListFtdiDevices(const std::vector<Ftdi>& order);
// Successful opens of the devices of a kind since Reset (Adapter: the adapter's).
uint32_t FtdiOpens(Ftdi kind);

// The D2XX calls, for counting and for making them fail: one per call of
// adapter/d2xx_calls.h, in its order and with its names.
enum class Call {
#define TAMLIN_SIM_CALL(ret, name, params, args) name,
    TAMLIN_D2XX_CALLS(TAMLIN_SIM_CALL)
#undef TAMLIN_SIM_CALL
    Count_
};
const char* CallName(Call call);  // the library's name: "FT_OpenEx"
uint32_t CallCount(Call call);
// Calls number first .. first + times - 1 of this kind (counted from 0 since
// Reset) fail with a non-zero status, and do nothing else; times < 0: for good
// from first on. The status is the call's own failure (FT_OTHER_ERROR for the
// device list, FT_DEVICE_NOT_OPENED for the open, FT_IO_ERROR for the rest)
// unless status gives another.
void FailCall(Call call, uint32_t first, int times = 1, FT_STATUS status = 0);

// What a real library may do that the simulated one otherwise never does, for the
// tests that ask how the program copes. Reset sets them all back.
struct DriverQuirks {
    uint32_t call_us = 0;  // every call takes this long on the clock, before it acts
    bool write_returns_when_sent = false;  // FT_Write returns once its last byte is on the line
    // FT_Write call number short_write_call (counted from 0 since Reset) takes only
    // its first short_write_bytes bytes, reports that many written and succeeds.
    uint32_t short_write_call = UINT32_MAX, short_write_bytes = 0;
    bool halve_reads = false;  // each FT_Read gives half of what it asks, rounded up
    bool every_second_read_empty = false;  // every second FT_Read succeeds with no byte
};
void SetDriverQuirks(const DriverQuirks& quirks);

// A call that waits, as the library does with no time-outs set (the program
// sets none): FT_Read for more bytes than the receive queue holds returns only
// once they have come, the clock running on meanwhile (on the virtual clock the
// read plays the world's events up to each next one). What it waits for:
struct CallWait {
    Call call;
    uint32_t asked, queued;  // the bytes asked for, and those queued so far
    uint64_t waited_ms;
    bool can_come;  // false: nothing pending in the world can bring them any more
};
// "FT_Read asked for 260 bytes with 2 queued, waited 0 ms: they can never come".
std::string DescribeWait(const CallWait& wait);

// A wait for what can never come: nothing pending in the world can bring the
// bytes, the wait would pass the time limit (SetTimeLimitMs), or the call was made
// from inside an event of the world, where the clock cannot move. A real library
// would block for good; on the virtual clock the call throws this instead, out of
// the program's code, so that the test that made the call fails with what() naming
// the call, the bytes asked for and the bytes queued.
struct CallHang : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Called about every 100 ms while a call waits on the real clock (the stand-in
// DLL), and once at once when the bytes can never come; the call itself waits
// on, as the library would. Reset removes it.
void OnCallWait(std::function<void(const CallWait& wait)> hook);

// COM port names that HostTouchComPort was asked for, in order.
const std::vector<std::string>& ComPortTouches();
// The COM port of that name takes ms on the clock to open and close again, as a
// Bluetooth serial port may; Reset makes every port open at once.
void SlowComPort(const std::string& name, uint32_t ms);

// --- Line -------------------------------------------------------------------

constexpr uint64_t ByteTimeNs = 260417;  // 10 bits at 38400 baud

enum class Direction { ToDevice, ToProgram };
struct LineByte {
    uint64_t at_us;  // when the byte's stop bit ended
    Direction direction;
    uint8_t value;
};
const std::vector<LineByte>& LineLog();

// Every break the program put on the line, in order: when it began and ended
// (off_us 0 while it lasts).
struct LineBreakRecord {
    uint64_t on_us, off_us;
};
const std::vector<LineBreakRecord>& LineBreaks();

// At most this many entries are kept in each of the world's growing records (the
// line log, the breaks, the program's writes, each device's frames); later ones
// are not kept.
// 0, the default, keeps everything. Kept across Reset. The stand-in DLL sets it, so
// that a program left probing for hours does not grow without bound.
void SetRecordLimit(size_t entries);

void SetEcho(bool on);  // the line echoes the program's bytes (on after Reset)

// Bytes that reach the adapter's receive side, sent from the device side at the
// line's rate beginning at at_us (for tests that play raw byte streams).
void InjectToProgram(uint64_t at_us, const Bytes& bytes);

// Called at every FT_Write with the bytes written (after the echo was queued),
// for tests that answer by hand instead of with a device. The echo of each byte
// is decided when the byte is on the line, so a SetEcho in the hook already
// applies to the bytes of this write.
void OnProgramWrite(std::function<void(const Bytes& written)> hook);

// Faults on bytes in flight, decided per byte; return false to drop the byte,
// change value to corrupt it. Extra bytes can be added with InjectToProgram.
using ByteFault = std::function<bool(Direction direction, uint8_t& value)>;
void SetByteFault(ByteFault fault);

// --- Devices ----------------------------------------------------------------

constexpr uint32_t ApplicationSize = 224 * 160;

struct Identity {
    uint16_t hw_id = 0, b_code = 0, s_version = 0, num_a = 0, num_b = 0;
};

enum class BootState {
    Off,          // unplugged
    Listening,    // bootloader, listen window running
    Held,         // bootloader, kept by a probe or a request (or for good,
                  // when the window ran out without a valid application)
    Application,  // started its application; answers nothing until reset
};
enum class Session { None, Started, Erased, Verified };

struct DeviceConfig {
    Identity identity;
    Bytes flash;               // ApplicationSize bytes; empty: all 0xFF
    bool application_valid = true;
    uint32_t listen_window_ms = 3000;
    bool silent = false;       // answers nothing at all
};

struct DeviceStats {
    uint32_t probes = 0;
    uint32_t frames = 0;               // valid request frames received
    uint32_t by_command[256] = {};     // valid frames per command byte
    uint32_t repeats = 0;              // frames equal to the one before
    // Of those, the bridge request again while no device is behind this one: it
    // goes unanswered, and the program sends it three times by design. The other
    // repeats are retries after a reply that was lost, damaged or late.
    uint32_t bridge_repeats = 0;
    uint32_t dropped_crc = 0, dropped_stall = 0, dropped_length = 0;
    uint32_t activations = 0;          // 'A' answered R6
};

struct DeviceView {
    Identity identity;
    Bytes flash;
    bool application_valid;
    BootState state;
    Session session;
    bool bridging;
    DeviceStats stats;
};

// Adds a device to the world (not connected yet); returns its id.
int AddDevice(const DeviceConfig& config);
// Connects device id to the line (power-on), or behind device upstream's bridge.
void ConnectDevice(int id);
void ConnectBehind(int upstream, int id);
// Unplugs device id (power loss; the flash keeps what was written).
void DisconnectDevice(int id);
const DeviceView& Device(int id);

// The device's time before its reply to a request frame of command, as the
// device protocol gives it ('I' 2 ms, ..., 'V' 1500 ms); a command outside the
// protocol is refused after 2 ms. The benchmarks read the peer's times here.
uint32_t DeviceTimeMs(char command);

// Scripted refusals and silences: the device answers command with the given
// reply tag digit (and reason) instead of carrying it out, for the next times.
// tag_digit is 1..9 or '1'..'9'; R9 carries the reason byte; 0 withholds the
// reply altogether. times < 0: for good.
void RefuseCommand(int id, uint8_t command, uint8_t tag_digit, uint8_t reason, int times = 1);

// The operator: unplug device id delay_ms after each of its activations.
void UnplugAfterActivation(int id, uint32_t delay_ms);
// The operator: plug device next in delay_ms after device id was unplugged.
void PlugAfterRemoval(int id, int next, uint32_t delay_ms);

// The application that the built-in image of a model installs, and its CRC-32.
// The application is 35,840 bytes of an xorshift32 stream seeded with
// (hw_id << 16) | b_code, the low byte of each step, as tools/make_images.py makes it.
Bytes ModelApplication(uint16_t hw_id, uint16_t b_code);
uint32_t Crc32(const uint8_t* bytes, size_t count);

// The hw_ids of the NorvikAlpha and the NorvikBravo, the models that the built-in
// scenarios and most tests play, and the b_code they share. The built-in
// packages are the build's list, whatever it holds.
constexpr uint16_t AlphaHwId = 0x06F1;
constexpr uint16_t BravoHwId = 0x06F2;
constexpr uint16_t ModelBCode = 0x0204;

// A device of a model in one call (not connected yet): the identity (hw_id,
// b_code, s_version, num_a 0x0010, num_b 0x0020) and, as its valid application,
// ModelApplication(hw_id, s_version), which differs from the images' own.
int AddModelDevice(uint16_t hw_id, uint16_t s_version, uint16_t b_code = ModelBCode);

// The valid request frames device id received (probes not included), in order,
// each with the time its last byte arrived.
struct ReceivedFrame {
    uint64_t at_us;
    Bytes bytes;
};
const std::vector<ReceivedFrame>& DeviceFrames(int id);

// Every successful FT_Write, in order, with its time and bytes.
struct ProgramWrite {
    uint64_t at_us;
    Bytes bytes;
};
const std::vector<ProgramWrite>& ProgramWrites();

// --- Host recordings ----------------------------------------------------------

struct BoxRecord {
    std::string text, caption;
    unsigned style;
    int answer;
    uint64_t at_us;
};
// Answers for the next message boxes, in order; once used up, boxes with Yes/No
// get No and the others OK.
void ScriptBoxAnswers(const std::vector<int>& answers);
const std::vector<BoxRecord>& Boxes();
const std::vector<unsigned>& PostedCommands();
uint32_t RepaintRequests();
uint32_t SleptMs();

// Every host sleep with the time it began and ended, for cutting a run into its
// steps. Kept only once asked for, since a run left polling for hours makes
// millions of them; Reset empties the record and stops keeping it.
struct SleepRecord {
    uint64_t from_us, to_us;
    uint32_t ms;  // as asked for
};
void KeepSleeps(bool on);
const std::vector<SleepRecord>& Sleeps();

// --- Saved copies -------------------------------------------------------------

// Called at every D2XX call, before it is counted or played (for tests that act
// at a point of the program's run, such as the start of a cycle).
void OnCall(std::function<void(Call call)> hook);

// What a saved copy holds of each device's flash: all of it, or only where it is
// live (FlashIsDead).
enum class FlashCopy { Whole, LiveOnly };

// Appends the world's state to out as bytes, every time in it taken from now on,
// so that two saved copies of a world at rest can be compared byte for byte: the
// pending timeline events (their times, and for a device's listen window which
// device's), where within its millisecond the clock stands, the line, the
// adapter, each device (a powered one with its bootloader's state) and the
// scripted box answers; not what the world recorded, not the tick count's base
// (the program only takes differences of tick counts), not the handle's value,
// and not the events that would come to nothing (a device's, scheduled before it
// was reset or unplugged, or the end of a listen window that already ended).
// The world is at rest when at most max_events of its own timeline events are
// pending (events of the timeline, the line and the operator rules), every
// failing call is used up and no device is at work (a job under way, a reply on
// its way, part of a request read, its bridge about to open); otherwise nothing
// is appended and the result is false.
bool AppendWorldState(Bytes& out, size_t max_events, FlashCopy flash = FlashCopy::Whole);

// Whether device id's flash is dead: its application is not valid and no session
// has erased it since the device was last reset, so that the next session's erase
// overwrites it before anything reads it (blocks are written, and the check value
// is taken, only after an erase in the same session; a repeated activation only
// follows an activation, which leaves the application valid).
bool FlashIsDead(int id);
// Overwrites device id's flash where it is dead, for a check that nothing reads
// it; false (and nothing written) where it is live.
bool OverwriteDeadFlash(int id, const Bytes& flash);

}  // namespace sim
