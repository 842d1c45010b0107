// DLLs from the Windows system directory only: never from the program's folder, the
// current folder or the PATH, where a file of the same name could be anyone's.
// Any thread; RestrictDllSearch belongs at the very start of the process.
#pragma once

#include <windows.h>

// Makes every later DLL load of the process search the system directory only,
// those that Windows' own components make on the program's behalf included (the
// theme library when a window is drawn, for example).
void RestrictDllSearch();

// The named DLL loaded from the system directory, or null when it is not there.
HMODULE LoadSystemDll(const char* name);

// The named export of dll as a pointer of the call's own type, or null.
template <typename Call>
Call DllCall(HMODULE dll, const char* name) {
    return reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}
