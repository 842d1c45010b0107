// The system calls of the loader tests' program, replaced for all of its code
// (import_pointer.h) so that it can play an older Windows and record what the
// program asks: LoadLibraryExA, GetProcAddress and SetDllDirectoryA. Each passes
// the call on to the system unless a test asks otherwise. GUI-less, one thread.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace older_windows {

// Windows 7 without its loader update (KB2533623): LoadLibraryExA refuses every
// LOAD_LIBRARY_SEARCH_ flag with ERROR_INVALID_PARAMETER, and kernel32 has
// neither SetDefaultDllDirectories nor SetProcessInformation (Windows 8's).
extern bool Windows7WithoutLoaderUpdate;

// Every LoadLibraryExA of the program: the name, the flags, and whether the call
// was refused as Windows 7 refuses the newer flags.
struct LoadCall {
    std::string name;
    DWORD flags;
    bool refused;
};
extern std::vector<LoadCall> Loads;

// Every SetDllDirectoryA of the program, its argument ("(null)" for none).
extern std::vector<std::string> DllDirectories;

// While RecordTimer is set, GetProcAddress gives the program recording calls in
// place of winmm's timeBeginPeriod and timeEndPeriod and of kernel32's
// SetProcessInformation, each a line of TimerCalls ("timeBeginPeriod 1",
// "SetProcessInformation"); timeBeginPeriod answers BeginAnswer (0, granted, or
// 97, TIMERR_NOCANDO: refused), SetProcessInformation TRUE.
extern bool RecordTimer;
extern UINT BeginAnswer;
extern std::vector<std::string> TimerCalls;

}  // namespace older_windows
