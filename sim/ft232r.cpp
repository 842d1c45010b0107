// The simulated FT232R adapter and its D2XX calls: device list, open, settings,
// break, the receive queue with the chip's delivery rules, call counts and faults.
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
#include <cstring>
#include <deque>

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

struct Arrival {
    uint8_t value;
    uint64_t at_ns;
};

struct FailRule {
    Call call;
    uint32_t first;
    int times;
};

bool Plugged = false;
AdapterSettings Settings;
uintptr_t LiveHandle = 0;  // the handle of the current open, 0 when none
uintptr_t NextHandle = 0x7A000001;
int NotReadyReads = 0;
uint32_t ListedCount = 0;  // what the last FT_CreateDeviceInfoList reported
uint32_t Counts[size_t(Call::Count_)];
std::vector<FailRule> FailRules;
std::vector<AdapterSession> Sessions;

std::function<void(Call)> CallHook;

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

// Counts the call and tells whether FailCall makes it fail.
bool Begin(Call call) {
    if (CallHook) CallHook(call);
    CatchUp();
    const uint32_t index = Counts[size_t(call)]++;
    for (const FailRule& rule : FailRules) {
        if (rule.call != call || index < rule.first) continue;
        if (rule.times < 0 || index - rule.first < uint32_t(rule.times)) return true;
    }
    return false;
}

FT_STATUS CheckHandle(FT_HANDLE handle) {
    if (!Plugged) return FT_DEVICE_NOT_FOUND;
    if (LiveHandle == 0 || reinterpret_cast<uintptr_t>(handle) != LiveHandle) return FT_INVALID_HANDLE;
    return FT_OK;
}

void CopyText(char* out, const char* text) {
    if (out) std::strcpy(out, text);
}

}  // namespace

void ResetAdapter() {
    Plugged = false;
    Settings = AdapterSettings();
    LiveHandle = 0;
    NotReadyReads = 0;
    ListedCount = 0;
    for (uint32_t& count : Counts) count = 0;
    FailRules.clear();
    Sessions.clear();
    ClearQueues();
    LatencyRestartNs = 0;
    CallHook = nullptr;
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

const char* CallName(Call call) {
    static const char* const names[] = {
#define TAMLIN_SIM_CALL_NAME(ret, name, params, args) "FT_" #name,
        TAMLIN_D2XX_CALLS(TAMLIN_SIM_CALL_NAME)
#undef TAMLIN_SIM_CALL_NAME
    };
    return size_t(call) < size_t(Call::Count_) ? names[size_t(call)] : "?";
}

uint32_t CallCount(Call call) { return Counts[size_t(call)]; }

void FailCall(Call call, uint32_t first, int times) { FailRules.push_back(FailRule{call, first, times}); }

void OnCall(std::function<void(Call call)> hook) { CallHook = std::move(hook); }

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
    AppendValue(out, ListedCount);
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
    if (Begin(Call::CreateDeviceInfoList)) return FT_OTHER_ERROR;
    ListedCount = Plugged ? 1 : 0;
    if (count) *count = ListedCount;
    return FT_OK;
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, uint32_t* count) {
    if (Begin(Call::GetDeviceInfoList)) return FT_OTHER_ERROR;
    // Never more nodes than the last list creation announced: that is the room
    // the caller took.
    const uint32_t present = Plugged ? 1 : 0;
    const uint32_t shown = present < ListedCount ? present : ListedCount;
    if (count) *count = shown;
    if (shown > 0 && nodes) {
        FT_DEVICE_LIST_INFO_NODE& node = nodes[0];
        std::memset(&node, 0, sizeof node);
        node.Flags = LiveHandle != 0 ? 1 : 0;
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
    }
    return FT_OK;
}

FT_STATUS FT_OpenEx(void* arg, uint32_t flags, FT_HANDLE* handle) {
    if (Begin(Call::OpenEx)) return FT_DEVICE_NOT_OPENED;
    if (!Plugged || flags != OpenByDescriptionFlag || arg == nullptr ||
        std::strcmp(static_cast<const char*>(arg), AdapterDescriptionText) != 0)
        return FT_DEVICE_NOT_FOUND;
    if (LiveHandle != 0) return FT_DEVICE_NOT_OPENED;  // already open, not closed
    LiveHandle = NextHandle++;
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
    if (Begin(Call::SetFlowControl)) return FT_IO_ERROR;
    if (FT_STATUS status = CheckHandle(handle)) return status;
    Settings.flow = mode;
    Settings.xon = xon;
    Settings.xoff = xoff;
    return FT_OK;
}

FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t word_length,
                                    uint8_t stop_bits, uint8_t parity) {
    if (Begin(Call::SetDataCharacteristics)) return FT_IO_ERROR;
    if (FT_STATUS status = CheckHandle(handle)) return status;
    Settings.word_length = word_length;
    Settings.stop_bits = stop_bits;
    Settings.parity = parity;
    return FT_OK;
}

FT_STATUS FT_SetBaudRate(FT_HANDLE handle, uint32_t baud) {
    if (Begin(Call::SetBaudRate)) return FT_IO_ERROR;
    if (FT_STATUS status = CheckHandle(handle)) return status;
    Settings.baud = baud;
    return FT_OK;
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms) {
    if (Begin(Call::SetLatencyTimer)) return FT_IO_ERROR;
    if (FT_STATUS status = CheckHandle(handle)) return status;
    if (ms == 0) return FtInvalidParameter;
    Settings.latency_ms = ms;
    LatencyRestartNs = CeilMs(NowNs());
    return FT_OK;
}

FT_STATUS FT_SetChars(FT_HANDLE handle, uint8_t event_char, uint8_t event_enable,
                      uint8_t error_char, uint8_t error_enable) {
    if (Begin(Call::SetChars)) return FT_IO_ERROR;
    if (FT_STATUS status = CheckHandle(handle)) return status;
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
    if (Begin(Call::SetBreakOn)) return FT_IO_ERROR;
    if (FT_STATUS status = CheckHandle(handle)) return status;
    Settings.break_on = true;
    LineBreak(true);
    return FT_OK;
}

FT_STATUS FT_SetBreakOff(FT_HANDLE handle) {
    if (Begin(Call::SetBreakOff)) return FT_IO_ERROR;
    if (FT_STATUS status = CheckHandle(handle)) return status;
    Settings.break_on = false;
    LineBreak(false);
    return FT_OK;
}

FT_STATUS FT_GetStatus(FT_HANDLE handle, uint32_t* rx_queue, uint32_t* tx_queue, uint32_t* event_status) {
    if (Begin(Call::GetStatus)) return FT_IO_ERROR;
    if (FT_STATUS status = CheckHandle(handle)) return status;
    if (rx_queue) *rx_queue = uint32_t(HostQueue.size());
    if (tx_queue) *tx_queue = LinePendingFromProgram();
    if (event_status) *event_status = 0;
    return FT_OK;
}

// Gives only what the host queue holds and never waits: the program asks only
// for bytes that FT_GetStatus has counted.
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* got) {
    if (Begin(Call::Read)) return FT_IO_ERROR;
    if (FT_STATUS status = CheckHandle(handle)) return status;
    uint32_t n = count < HostQueue.size() ? count : uint32_t(HostQueue.size());
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = HostQueue.front();
        HostQueue.pop_front();
    }
    if (got) *got = n;
    return FT_OK;
}

FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* written) {
    if (Begin(Call::Write)) return FT_IO_ERROR;
    if (FT_STATUS status = CheckHandle(handle)) return status;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    LineSendFromProgram(Bytes(in, in + count));
    if (written) *written = count;
    return FT_OK;
}

FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, uint32_t* type, uint32_t* id,
                           char* serial, char* description, void* reserved) {
    (void)reserved;
    if (Begin(Call::GetDeviceInfo)) return FT_IO_ERROR;
    if (FT_STATUS status = CheckHandle(handle)) return status;
    if (type) *type = DeviceTypeFt232R;
    if (id) *id = AdapterUsbId;
    CopyText(serial, AdapterSerial);
    CopyText(description, AdapterDescriptionText);
    return FT_OK;
}

FT_STATUS FT_Close(FT_HANDLE handle) {
    if (Begin(Call::Close)) return FT_IO_ERROR;
    if (FT_STATUS status = CheckHandle(handle)) return status;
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
