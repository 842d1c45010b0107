// The 1 ms timer resolution that the worker's pacing of the serial link needs:
// raised at start, kept while the window is minimised or covered, given back at
// exit. GUI thread, at start and at exit.
#pragma once

#include <windows.h>

// Raises the resolution to 1 ms when winmm.dll's calls are there; otherwise the
// resolution stays as it is and the update is slower, but works.
void RaiseTimerResolution();

// Gives back what RaiseTimerResolution raised; nothing when it raised nothing.
void RestoreTimerResolution();

// SetProcessInformation's own type, passed in so that the request it is given
// can be seen.
using SetProcessInformationCall = BOOL(WINAPI*)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);

// Asks Windows to honour the process's timer resolution also while none of its
// windows can be seen, through set_information (null where Windows lacks the
// call). Returns what the call returned, false without a call.
bool KeepTimerResolutionWhenHidden(SetProcessInformationCall set_information);
