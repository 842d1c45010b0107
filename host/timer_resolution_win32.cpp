// The 1 ms timer resolution: raised, kept for a hidden window, given back.
#include "host/timer_resolution_win32.h"

#include "host/system_dll_win32.h"

namespace {

// The worker paces the serial link with 1 ms sleeps; without a 1 ms timer
// resolution Windows stretches each of them to a whole scheduler tick
// (docs/decisions.md: The 1 ms timer resolution).
constexpr UINT TimerResolutionMs = 1;

// timeBeginPeriod and timeEndPeriod, taken from the system's winmm.dll at run
// time rather than imported: Windows looks for an imported winmm.dll beside the
// program first.
using TimePeriodCall = UINT(WINAPI*)(UINT);
TimePeriodCall EndTimePeriod = nullptr;

}  // namespace

bool KeepTimerResolutionWhenHidden(SetProcessInformationCall set_information) {
    if (set_information == nullptr) return false;
    // The flag taken under control and its state cleared: the process is never
    // throttled in its timer resolution, also when it cannot be seen.
    PROCESS_POWER_THROTTLING_STATE state = {};
    state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    state.ControlMask = PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;
    state.StateMask = 0;
    return set_information(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state) != FALSE;
}

void RaiseTimerResolution() {
    HMODULE winmm = LoadSystemDll("winmm.dll");
    if (winmm == nullptr) return;
    const auto begin = DllCall<TimePeriodCall>(winmm, "timeBeginPeriod");
    const auto end = DllCall<TimePeriodCall>(winmm, "timeEndPeriod");
    if (begin == nullptr || end == nullptr) return;
    if (begin(TimerResolutionMs) != TIMERR_NOERROR) return;
    EndTimePeriod = end;
    // Windows 11 keeps a raised resolution only for a process that can be seen
    // unless asked otherwise: a technician who minimises TAMLIN would wait a
    // whole tick on every 1 ms sleep (docs/decisions.md: The raised resolution
    // kept for a hidden window). Windows 7 has no such call and no such
    // throttling.
    KeepTimerResolutionWhenHidden(
        DllCall<SetProcessInformationCall>(GetModuleHandleA("kernel32.dll"), "SetProcessInformation"));
}

void RestoreTimerResolution() {
    if (EndTimePeriod != nullptr) EndTimePeriod(TimerResolutionMs);
    EndTimePeriod = nullptr;
}
