// The simulated FT232R adapter and its D2XX calls: the device list with the PC's
// other FTDI devices, open, settings, break, the receive queue with the chip's
// delivery rules, call counts and faults, and the ways of a real driver that a
// test may ask for (DriverQuirks).
//
// Delivery rule. Bytes that reach the receive pin wait in the chip's buffer; the
// chip hands them to the host's receive queue (what FT_GetStatus counts and
// FT_Read takes) only at USB frame boundaries, every whole millisecond of the
// clock. At a boundary F, counting every byte that arrived at or before F:
//   1. if the event character is enabled and a byte equal to it is waiting, every
//      waiting byte is handed over;
//   2. otherwise, if 62 or more bytes are waiting, the oldest 62 are handed over
//      (one full packet; several may go at the same F);
//   3. otherwise, if the latency timer has run out with bytes waiting, all of them
//      are handed over.
// The latency timer runs for its set value (16 ms until FT_SetLatencyTimer) from
// its last restart. Every handover restarts it at F; when it runs out with nothing
// waiting it restarts at once (the chip sends an empty status packet), so an idle
// timer ticks every latency ms from its last restart. Opening the adapter and
// setting the timer restart it at the next boundary. A lone byte thus waits at
// most the latency value (rounded to the frame), and a reply that contains the
// event character comes through at the first boundary after that character.
// Bytes that arrive while the adapter is not open are lost; opening and closing
// empty both the chip's buffer and the host queue.
//
// Blocking. With no time-outs set, as the program sets none, FT_Read returns
// only once it has as many bytes as it asked for: a read for more than the host
// queue holds waits, the clock running on, until they have come (AwaitQueued).
// The other calls return at once: a write's bytes go out at the line's rate
// after it has returned, as the device side's description of the adapter has it.
//
// Device list. The PC's FTDI devices stand in a list (ListFtdiDevices); the
// adapter is one of them while it is plugged in. Another FT232R adapter can be
// opened like the adapter, but nothing hangs on its line: what is written to it
// goes nowhere and nothing ever arrives.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "sim/world.h"

namespace sim {

namespace {

constexpr uint32_t PacketBytes = 62;
constexpr uint32_t DeviceTypeFt232R = 5;
constexpr uint32_t AdapterUsbId = 0x04036001;  // the chip's vendor and product ids
constexpr uint32_t AdapterLocation = 0x0111;
constexpr char AdapterSerial[] = "TML0001A";
constexpr char AdapterDescriptionText[] = "FT232R USB UART";
constexpr FT_STATUS FtInvalidParameter = 6;
// The library's flag for an open by the description text: written here as the
// chip's driver takes it, not taken from the program's declarations.
constexpr uint32_t OpenByDescriptionFlag = 2;
constexpr uint32_t NodeOpenFlag = 1;  // bit 0 of a node's flags: the device is open
constexpr uint32_t DeviceTypeUnknown = 3;
constexpr uint32_t DeviceTypeTwoChannel = 6;
constexpr uint32_t TwoChannelUsbId = 0x04036010;

// What the library shows of a listed node other than the adapter's.
struct NodeLook {
    uint32_t type, id, location;
    const char* serial;
    const char* description;
};

// A device of the list and what the program did with it.
struct Listed {
    Ftdi kind;
    uintptr_t handle;  // of the program's open (other devices than the adapter), 0: none
    uint32_t opens;
};

// One node of the list the library made: entry of Order, and channel for a
// two-channel device.
struct NodeRef {
    size_t entry;
    int channel;
};

struct Arrival {
    uint8_t value;
    uint64_t at_ns;
};

struct FailRule {
    Call call;
    uint32_t first;
    int times;
    FT_STATUS status;  // 0: the call's own failure status
};

bool Plugged = false;
AdapterSettings Settings;
uintptr_t LiveHandle = 0;  // the handle of the current open, 0 when none
uintptr_t NextHandle = 0x7A000001;
int NotReadyReads = 0;
std::vector<Listed> Order;     // the PC's FTDI devices, in the library's order
std::vector<NodeRef> ListMade;  // the list of the last FT_CreateDeviceInfoList
uint32_t Counts[size_t(Call::Count_)];
std::vector<FailRule> FailRules;
std::vector<AdapterSession> Sessions;

std::function<void(Call)> CallHook;
std::function<void(const CallWait&)> WaitHook;
DriverQuirks Quirks;
uint32_t ReadsDone = 0;  // successful FT_Read calls, for every_second_read_empty

std::deque<Arrival> Chip;
std::deque<uint8_t> HostQueue;
uint64_t LatencyRestartNs = 0;

uint64_t CeilMs(uint64_t t_ns) { return (t_ns + NsPerMs - 1) / NsPerMs * NsPerMs; }

enum class Handover { None, EventChar, Packet, Latency };
struct Plan {
    uint64_t at_ns;
    Handover kind;
};

Plan NextPlan() {
    Plan plan{Never, Handover::None};
    if (Chip.empty()) return plan;
    if (Settings.event_enabled) {
        for (const Arrival& a : Chip) {
            if (a.value == Settings.event_char) {
                plan = Plan{CeilMs(a.at_ns), Handover::EventChar};
                break;
            }
        }
    }
    if (Chip.size() >= PacketBytes) {
        const uint64_t at = CeilMs(Chip[PacketBytes - 1].at_ns);
        if (at < plan.at_ns) plan = Plan{at, Handover::Packet};
    }
    const uint64_t latency = uint64_t(Settings.latency_ms) * NsPerMs;
    const uint64_t first = Chip.front().at_ns;
    uint64_t expiry = LatencyRestartNs + latency;
    if (first > expiry) expiry += (first - expiry + latency - 1) / latency * latency;
    if (expiry < plan.at_ns) plan = Plan{expiry, Handover::Latency};
    return plan;
}

void ClearQueues() {
    Chip.clear();
    HostQueue.clear();
}

// Counts the call; returns the status it fails with where FailCall makes it fail
// (its own, failure, unless the rule gives one), else 0.
FT_STATUS Begin(Call call, FT_STATUS failure) {
    if (CallHook) CallHook(call);
    CatchUp();
    if (Quirks.call_us != 0 && !ClockIsReal()) AdvanceTo(NowNs() + uint64_t(Quirks.call_us) * NsPerUs);
    const uint32_t index = Counts[size_t(call)]++;
    for (const FailRule& rule : FailRules) {
        if (rule.call != call || index < rule.first) continue;
        if (rule.times < 0 || index - rule.first < uint32_t(rule.times)) return rule.status ? rule.status : failure;
    }
    return FT_OK;
}

void CopyText(char* out, const char* text) {
    if (out) std::strcpy(out, text);
}

bool IsAdapter(const Listed& device) { return device.kind == Ftdi::Adapter; }
bool Present(const Listed& device) { return !IsAdapter(device) || Plugged; }
int Channels(const Listed& device) { return device.kind == Ftdi::DualChannel ? 2 : 1; }

// The node of a device other than the adapter; occurrence tells apart two of a kind.
NodeLook LookOf(Ftdi kind, int channel, size_t occurrence) {
    static char serial[16];
    static char description[64];
    const char suffix = char('A' + channel);
    switch (kind) {
    case Ftdi::SecondAdapter:
        std::snprintf(serial, sizeof serial, "TML%04uB", unsigned(occurrence + 2));
        return {DeviceTypeFt232R, AdapterUsbId, uint32_t(AdapterLocation + 1 + occurrence), serial,
                AdapterDescriptionText};
    case Ftdi::OtherDevice:
        std::snprintf(serial, sizeof serial, "BM%06u", unsigned(occurrence + 40117));
        return {DeviceTypeFt232R, AdapterUsbId, uint32_t(0x0121 + occurrence), serial, "USB Bench Meter"};
    case Ftdi::DualChannel:
        std::snprintf(serial, sizeof serial, "DS%04u%c", unsigned(occurrence + 2201), suffix);
        std::snprintf(description, sizeof description, "Dual Serial %c", suffix);
        return {DeviceTypeTwoChannel, TwoChannelUsbId, uint32_t(0x0131 + 0x10 * occurrence + channel), serial,
                description};
    default:
        return {DeviceTypeUnknown, 0, 0, "", ""};
    }
}

// How many entries of the same kind stand before entry in the list.
size_t Occurrence(size_t entry) {
    size_t n = 0;
    for (size_t k = 0; k < entry; ++k) n += Order[k].kind == Order[entry].kind;
    return n;
}

void FillNode(FT_DEVICE_LIST_INFO_NODE& node, const NodeRef& ref) {
    std::memset(&node, 0, sizeof node);
    const Listed& device = Order[ref.entry];
    if (IsAdapter(device)) {
        node.Flags = LiveHandle != 0 ? NodeOpenFlag : 0;
        node.Type = DeviceTypeFt232R;
        node.LocId = AdapterLocation;
        if (NotReadyReads > 0) {
            --NotReadyReads;  // a driver still starting shows no ids yet
        } else {
            node.ID = AdapterUsbId;
            std::strcpy(node.SerialNumber, AdapterSerial);
            std::strcpy(node.Description, AdapterDescriptionText);
        }
        node.ftHandle = reinterpret_cast<FT_HANDLE>(LiveHandle);
        return;
    }
    if (device.kind == Ftdi::HeldElsewhere) {
        // Another process has it open: the library can read nothing of it.
        node.Flags = NodeOpenFlag;
        node.Type = DeviceTypeUnknown;
        return;
    }
    const NodeLook look = LookOf(device.kind, ref.channel, Occurrence(ref.entry));
    node.Flags = device.handle != 0 ? NodeOpenFlag : 0;
    node.Type = look.type;
    node.ID = look.id;
    node.LocId = look.location;
    std::strcpy(node.SerialNumber, look.serial);
    std::strcpy(node.Description, look.description);
    node.ftHandle = reinterpret_cast<FT_HANDLE>(device.handle);
}

bool DescriptionMatches(size_t entry, const char* wanted) {
    const Listed& device = Order[entry];
    if (IsAdapter(device)) return std::strcmp(AdapterDescriptionText, wanted) == 0;
    for (int channel = 0; channel < Channels(device); ++channel)
        if (std::strcmp(LookOf(device.kind, channel, Occurrence(entry)).description, wanted) == 0) return true;
    return false;
}

// The open device other than the adapter that handle belongs to, or null.
Listed* OtherOpen(FT_HANDLE handle) {
    const uintptr_t h = reinterpret_cast<uintptr_t>(handle);
    if (h == 0) return nullptr;
    for (Listed& device : Order)
        if (!IsAdapter(device) && device.handle == h) return &device;
    return nullptr;
}

// A handle of the adapter's open, or of another device's (OtherOpen tells which).
FT_STATUS CheckHandle(FT_HANDLE handle) {
    if (OtherOpen(handle)) return FT_OK;
    if (!Plugged) return FT_DEVICE_NOT_FOUND;
    if (LiveHandle == 0 || reinterpret_cast<uintptr_t>(handle) != LiveHandle) return FT_INVALID_HANDLE;
    return FT_OK;
}

// On the real clock a waiting call looks again this often, and tells its hook
// every so many looks.
constexpr auto WaitPollPeriod = std::chrono::milliseconds(1);
constexpr uint64_t WaitNoticeMs = 100;

// Waits until the host queue holds count bytes, as the library's read does with
// no time-outs set. Nothing ever arrives on the line of another device than the
// adapter. Returns non-zero when the adapter goes while the read waits; on the
// virtual clock throws CallHang when the bytes can never come.
FT_STATUS AwaitQueued(FT_HANDLE handle, uint32_t count) {
    const bool other = OtherOpen(handle) != nullptr;
    const uint64_t started_ns = NowNs();
    uint64_t noticed_ms = 0;
    bool told_never = false;
    for (;;) {
        if (FT_STATUS status = CheckHandle(handle)) return status;  // pulled out meanwhile
        const uint32_t queued = other ? 0 : uint32_t(HostQueue.size());
        if (queued >= count) return FT_OK;
        const uint64_t event_at = NextEventNs(), delivery_at = NextPlan().at_ns;
        const uint64_t next = event_at < delivery_at ? event_at : delivery_at;
        CallWait wait{Call::Read, count, queued, (NowNs() - started_ns) / NsPerMs, next != Never};
        if (ClockIsReal()) {
            if (WaitHook && ((!wait.can_come && !told_never) || wait.waited_ms >= noticed_ms + WaitNoticeMs)) {
                told_never = told_never || !wait.can_come;
                noticed_ms = wait.waited_ms;
                WaitHook(wait);
            }
            std::this_thread::sleep_for(WaitPollPeriod);
            CatchUp();
            continue;
        }
        const uint64_t limit = TimeLimitNs();
        if (limit != 0 && next > limit) wait.can_come = false;
        if (!wait.can_come) throw CallHang(DescribeWait(wait));
        const uint64_t before = NowNs();
        AdvanceTo(next);
        // Called from inside an event of the world, the clock cannot move on and
        // nothing is played.
        if (NowNs() == before && NextEventNs() == event_at && NextPlan().at_ns == delivery_at)
            throw CallHang(DescribeWait(wait) + " (called inside an event of the world)");
    }
}

}  // namespace

void ResetAdapter() {
    Plugged = false;
    Settings = AdapterSettings();
    LiveHandle = 0;
    NotReadyReads = 0;
    Order = {Listed{Ftdi::Adapter, 0, 0}};
    ListMade.clear();
    for (uint32_t& count : Counts) count = 0;
    FailRules.clear();
    Sessions.clear();
    ClearQueues();
    LatencyRestartNs = 0;
    CallHook = nullptr;
    WaitHook = nullptr;
    Quirks = DriverQuirks();
    ReadsDone = 0;
}

uint64_t AdapterNextDelivery() { return NextPlan().at_ns; }

void AdapterDeliver() {
    const Plan plan = NextPlan();
    if (plan.kind == Handover::Packet) {
        for (uint32_t i = 0; i < PacketBytes; ++i) {
            HostQueue.push_back(Chip.front().value);
            Chip.pop_front();
        }
    } else {
        for (const Arrival& a : Chip) HostQueue.push_back(a.value);
        Chip.clear();
    }
    LatencyRestartNs = CeilMs(NowNs());
}

void AdapterReceive(uint8_t value) {
    if (!Plugged || LiveHandle == 0) return;
    Chip.push_back(Arrival{value, NowNs()});
}

void PlugAdapter(bool plugged) {
    if (Plugged && !plugged) {
        // The handle dies with the device: it stays dead after a replug, and the
        // program has to open the adapter again.
        LiveHandle = 0;
        Settings.open = false;
        Settings.break_on = false;
        LineBreak(false);
        ClearQueues();
    }
    Plugged = plugged;
}

bool AdapterPlugged() { return Plugged; }

const AdapterSettings& Adapter() { return Settings; }
const std::vector<AdapterSession>& AdapterSessions() { return Sessions; }

void SetListNotReady(int reads) { NotReadyReads = reads; }

const char* FtdiName(Ftdi kind) {
    switch (kind) {
    case Ftdi::Adapter: return "adapter";
    case Ftdi::SecondAdapter: return "second-adapter";
    case Ftdi::OtherDevice: return "other";
    case Ftdi::DualChannel: return "dual";
    case Ftdi::HeldElsewhere: return "held";
    }
    return "?";
}

void ListFtdiDevices(const std::vector<Ftdi>& order) {
    const uint32_t adapter_opens = FtdiOpens(Ftdi::Adapter);
    Order.clear();
    bool adapter = false;
    for (Ftdi kind : order) {
        if (kind == Ftdi::Adapter && adapter) continue;  // there is one adapter
        adapter = adapter || kind == Ftdi::Adapter;
        Order.push_back(Listed{kind, 0, kind == Ftdi::Adapter ? adapter_opens : 0});
    }
    if (!adapter) Order.push_back(Listed{Ftdi::Adapter, 0, adapter_opens});
    ListMade.clear();
}

uint32_t FtdiOpens(Ftdi kind) {
    uint32_t opens = 0;
    for (const Listed& device : Order)
        if (device.kind == kind) opens += device.opens;
    return opens;
}

const char* CallName(Call call) {
    static const char* const names[] = {
#define TAMLIN_SIM_CALL_NAME(ret, name, params, args) "FT_" #name,
        TAMLIN_D2XX_CALLS(TAMLIN_SIM_CALL_NAME)
#undef TAMLIN_SIM_CALL_NAME
    };
    return size_t(call) < size_t(Call::Count_) ? names[size_t(call)] : "?";
}

uint32_t CallCount(Call call) { return Counts[size_t(call)]; }

void FailCall(Call call, uint32_t first, int times, FT_STATUS status) {
    FailRules.push_back(FailRule{call, first, times, status});
}

void OnCall(std::function<void(Call call)> hook) { CallHook = std::move(hook); }

void SetDriverQuirks(const DriverQuirks& quirks) { Quirks = quirks; }

void OnCallWait(std::function<void(const CallWait& wait)> hook) { WaitHook = std::move(hook); }

std::string DescribeWait(const CallWait& wait) {
    char text[200];
    std::snprintf(text, sizeof text, "%s asked for %u byte%s with %u queued, waited %llu ms%s", CallName(wait.call),
                  unsigned(wait.asked), wait.asked == 1 ? "" : "s", unsigned(wait.queued),
                  static_cast<unsigned long long>(wait.waited_ms), wait.can_come ? "" : ": they can never come");
    return text;
}

bool AppendAdapterState(Bytes& out) {
    for (const FailRule& rule : FailRules)
        if (rule.times < 0 || Counts[size_t(rule.call)] < rule.first + uint32_t(rule.times)) return false;
    AppendValue(out, Plugged);
    AppendValue(out, LiveHandle != 0);
    const AdapterSettings& s = Settings;  // field by field: opens and closes are records
    AppendValue(out, s.open);
    AppendValue(out, s.baud);
    AppendValue(out, s.word_length);
    AppendValue(out, s.stop_bits);
    AppendValue(out, s.parity);
    AppendValue(out, s.flow);
    AppendValue(out, s.latency_ms);
    AppendValue(out, s.event_char);
    AppendValue(out, s.event_enabled);
    AppendValue(out, s.break_on);
    AppendValue(out, NotReadyReads);
    AppendValue(out, Quirks.call_us);
    AppendValue(out, Quirks.write_returns_when_sent);
    AppendValue(out, Quirks.short_write_call == UINT32_MAX ? int64_t(-1)
                                                           : int64_t(Quirks.short_write_call) - Counts[size_t(Call::Write)]);
    AppendValue(out, Quirks.short_write_bytes);
    AppendValue(out, Quirks.halve_reads);
    AppendValue(out, Quirks.every_second_read_empty ? int(ReadsDone % 2) : -1);
    AppendValue(out, uint64_t(Order.size()));
    for (const Listed& device : Order) {
        AppendValue(out, device.kind);
        AppendValue(out, device.handle != 0);
    }
    AppendValue(out, uint64_t(ListMade.size()));
    for (const NodeRef& ref : ListMade) {
        AppendValue(out, uint64_t(ref.entry));
        AppendValue(out, ref.channel);
    }
    AppendValue(out, uint64_t(Chip.size()));
    for (const Arrival& a : Chip) {
        AppendValue(out, a.value);
        AppendValue(out, NowNs() - a.at_ns);
    }
    AppendValue(out, uint64_t(HostQueue.size()));
    for (uint8_t value : HostQueue) AppendValue(out, value);
    // The latency timer's phase counts only while the adapter is open: opening restarts it.
    AppendValue(out, LiveHandle != 0 ? int64_t(NowNs()) - int64_t(LatencyRestartNs) : int64_t(0));
    return true;
}

// --- The D2XX calls -------------------------------------------------------------
// Each counts itself and fails where FailCall says, then plays the call on the
// world. Under the library's names they are d2xx_calls.cpp's for the tests and
// the stand-in DLL's exports, which take its lock first.

FT_STATUS FT_CreateDeviceInfoList(uint32_t* count) {
    // A failed call leaves the list that the last one made.
    if (FT_STATUS failed = Begin(Call::CreateDeviceInfoList, FT_OTHER_ERROR)) return failed;
    ListMade.clear();
    for (size_t entry = 0; entry < Order.size(); ++entry) {
        if (!Present(Order[entry])) continue;
        for (int channel = 0; channel < Channels(Order[entry]); ++channel) ListMade.push_back(NodeRef{entry, channel});
    }
    if (count) *count = uint32_t(ListMade.size());
    return FT_OK;
}

// Writes every node of the list that the last FT_CreateDeviceInfoList made into
// the caller's memory, however much room the caller made: the count it passes is
// only written, never read. A device unplugged since keeps its node until the
// list is made again, as in the library.
FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, uint32_t* count) {
    if (FT_STATUS failed = Begin(Call::GetDeviceInfoList, FT_OTHER_ERROR)) return failed;
    if (count) *count = uint32_t(ListMade.size());
    for (size_t k = 0; k < ListMade.size(); ++k) FillNode(nodes[k], ListMade[k]);
    return FT_OK;
}

// Opens the first device present whose description matches. One that another
// program holds shows no description to the library, so it is passed over.
FT_STATUS FT_OpenEx(void* arg, uint32_t flags, FT_HANDLE* handle) {
    if (FT_STATUS failed = Begin(Call::OpenEx, FT_DEVICE_NOT_OPENED)) return failed;
    if (flags != OpenByDescriptionFlag || arg == nullptr) return FT_DEVICE_NOT_FOUND;
    size_t entry = 0;
    while (entry < Order.size() && !(Present(Order[entry]) && Order[entry].kind != Ftdi::HeldElsewhere &&
                                     DescriptionMatches(entry, static_cast<const char*>(arg))))
        ++entry;
    if (entry == Order.size()) return FT_DEVICE_NOT_FOUND;
    Listed& device = Order[entry];
    if (!IsAdapter(device)) {
        if (device.handle != 0) return FT_DEVICE_NOT_OPENED;
        device.handle = NextHandle++;
        ++device.opens;
        if (handle) *handle = reinterpret_cast<FT_HANDLE>(device.handle);
        return FT_OK;
    }
    if (LiveHandle != 0) return FT_DEVICE_NOT_OPENED;  // already open, not closed
    LiveHandle = NextHandle++;
    ++device.opens;
    const uint32_t opens = Settings.opens + 1, closes = Settings.closes;
    Settings = AdapterSettings();  // the driver starts every open from its defaults
    Settings.open = true;
    Settings.opens = opens;
    Settings.closes = closes;
    Settings.open_flags = flags;
    ClearQueues();
    LatencyRestartNs = CeilMs(NowNs());
    if (MayRecord(Sessions.size())) Sessions.push_back(AdapterSession{NowNs() / NsPerUs, 0});
    if (handle) *handle = reinterpret_cast<FT_HANDLE>(LiveHandle);
    return FT_OK;
}

FT_STATUS FT_SetFlowControl(FT_HANDLE handle, uint16_t mode, uint8_t xon, uint8_t xoff) {
    if (FT_STATUS failed = Begin(Call::SetFlowControl, FT_IO_ERROR)) return failed;
    if (FT_STATUS status = CheckHandle(handle)) return status;
    if (OtherOpen(handle)) return FT_OK;  // settings of a line that nothing hangs on
    Settings.flow = mode;
    Settings.xon = xon;
    Settings.xoff = xoff;
    return FT_OK;
}

FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t word_length,
                                    uint8_t stop_bits, uint8_t parity) {
    if (FT_STATUS failed = Begin(Call::SetDataCharacteristics, FT_IO_ERROR)) return failed;
    if (FT_STATUS status = CheckHandle(handle)) return status;
    if (OtherOpen(handle)) return FT_OK;
    Settings.word_length = word_length;
    Settings.stop_bits = stop_bits;
    Settings.parity = parity;
    return FT_OK;
}

FT_STATUS FT_SetBaudRate(FT_HANDLE handle, uint32_t baud) {
    if (FT_STATUS failed = Begin(Call::SetBaudRate, FT_IO_ERROR)) return failed;
    if (FT_STATUS status = CheckHandle(handle)) return status;
    if (OtherOpen(handle)) return FT_OK;
    Settings.baud = baud;
    return FT_OK;
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms) {
    if (FT_STATUS failed = Begin(Call::SetLatencyTimer, FT_IO_ERROR)) return failed;
    if (FT_STATUS status = CheckHandle(handle)) return status;
    if (ms == 0) return FtInvalidParameter;
    if (OtherOpen(handle)) return FT_OK;
    Settings.latency_ms = ms;
    LatencyRestartNs = CeilMs(NowNs());
    return FT_OK;
}

FT_STATUS FT_SetChars(FT_HANDLE handle, uint8_t event_char, uint8_t event_enable,
                      uint8_t error_char, uint8_t error_enable) {
    if (FT_STATUS failed = Begin(Call::SetChars, FT_IO_ERROR)) return failed;
    if (FT_STATUS status = CheckHandle(handle)) return status;
    if (OtherOpen(handle)) return FT_OK;
    Settings.event_char = event_char;
    Settings.event_enabled = event_enable != 0;
    Settings.event_enable_arg = event_enable;
    // The line knows no parity or framing errors, so the error character is never
    // sent; it is kept so that the tests see what the program asked for.
    Settings.error_char = error_char;
    Settings.error_enable_arg = error_enable;
    return FT_OK;
}

FT_STATUS FT_SetBreakOn(FT_HANDLE handle) {
    if (FT_STATUS failed = Begin(Call::SetBreakOn, FT_IO_ERROR)) return failed;
    if (FT_STATUS status = CheckHandle(handle)) return status;
    if (OtherOpen(handle)) return FT_OK;
    Settings.break_on = true;
    LineBreak(true);
    return FT_OK;
}

FT_STATUS FT_SetBreakOff(FT_HANDLE handle) {
    if (FT_STATUS failed = Begin(Call::SetBreakOff, FT_IO_ERROR)) return failed;
    if (FT_STATUS status = CheckHandle(handle)) return status;
    if (OtherOpen(handle)) return FT_OK;
    Settings.break_on = false;
    LineBreak(false);
    return FT_OK;
}

FT_STATUS FT_GetStatus(FT_HANDLE handle, uint32_t* rx_queue, uint32_t* tx_queue, uint32_t* event_status) {
    if (FT_STATUS failed = Begin(Call::GetStatus, FT_IO_ERROR)) return failed;
    if (FT_STATUS status = CheckHandle(handle)) return status;
    const bool other = OtherOpen(handle) != nullptr;  // nothing ever arrives there
    if (rx_queue) *rx_queue = other ? 0 : uint32_t(HostQueue.size());
    if (tx_queue) *tx_queue = other ? 0 : LinePendingFromProgram();
    if (event_status) *event_status = 0;
    return FT_OK;
}

// Returns once count bytes have come (AwaitQueued), unless a quirk makes it
// return early with what is there, as a library with a read time-out would.
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* got) {
    if (FT_STATUS failed = Begin(Call::Read, FT_IO_ERROR)) return failed;
    if (FT_STATUS status = CheckHandle(handle)) return status;
    if (got) *got = 0;
    const bool early = Quirks.halve_reads || Quirks.every_second_read_empty;
    if (!early) {
        if (FT_STATUS status = AwaitQueued(handle, count)) return status;
    }
    uint32_t n = count < HostQueue.size() ? count : uint32_t(HostQueue.size());
    if (OtherOpen(handle)) n = 0;
    if (Quirks.halve_reads) n = n < (count + 1) / 2 ? n : (count + 1) / 2;
    if (Quirks.every_second_read_empty && ReadsDone++ % 2 == 1) n = 0;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = HostQueue.front();
        HostQueue.pop_front();
    }
    if (got) *got = n;
    return FT_OK;
}

FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* written) {
    if (FT_STATUS failed = Begin(Call::Write, FT_IO_ERROR)) return failed;
    if (FT_STATUS status = CheckHandle(handle)) return status;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    if (Counts[size_t(Call::Write)] - 1 == Quirks.short_write_call && count > Quirks.short_write_bytes)
        count = Quirks.short_write_bytes;  // the rest is never sent
    if (!OtherOpen(handle)) LineSendFromProgram(Bytes(in, in + count));  // else lost: nothing listens
    if (Quirks.write_returns_when_sent && !ClockIsReal()) AdvanceTo(LineFreeFromProgramNs());
    if (written) *written = count;
    return FT_OK;
}

FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, uint32_t* type, uint32_t* id,
                           char* serial, char* description, void* reserved) {
    (void)reserved;
    if (FT_STATUS failed = Begin(Call::GetDeviceInfo, FT_IO_ERROR)) return failed;
    if (FT_STATUS status = CheckHandle(handle)) return status;
    if (const Listed* other = OtherOpen(handle)) {
        const size_t entry = size_t(other - Order.data());
        const NodeLook look = LookOf(other->kind, 0, Occurrence(entry));
        if (type) *type = look.type;
        if (id) *id = look.id;
        CopyText(serial, look.serial);
        CopyText(description, look.description);
        return FT_OK;
    }
    if (type) *type = DeviceTypeFt232R;
    if (id) *id = AdapterUsbId;
    CopyText(serial, AdapterSerial);
    CopyText(description, AdapterDescriptionText);
    return FT_OK;
}

FT_STATUS FT_Close(FT_HANDLE handle) {
    if (FT_STATUS failed = Begin(Call::Close, FT_IO_ERROR)) return failed;
    if (FT_STATUS status = CheckHandle(handle)) return status;
    if (Listed* other = OtherOpen(handle)) {
        other->handle = 0;
        return FT_OK;
    }
    LiveHandle = 0;
    Settings.open = false;
    ++Settings.closes;
    if (!Sessions.empty() && Sessions.back().closed_us == 0) Sessions.back().closed_us = NowNs() / NsPerUs;
    if (Settings.break_on) {
        Settings.break_on = false;
        LineBreak(false);
    }
    ClearQueues();
    return FT_OK;
}

}  // namespace sim
