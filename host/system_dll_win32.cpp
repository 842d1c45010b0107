// Loading DLLs from the Windows system directory only, and restricting the
// process's own DLL search to it.
#include "host/system_dll_win32.h"

void RestrictDllSearch() {
    // Resolved at run time: Windows 7 without its loader update has neither the
    // call nor the flag. There an empty DLL directory at least takes the current
    // folder out of the search; the program's own folder stays in it.
    using SetDefaultDllDirectoriesCall = BOOL(WINAPI*)(DWORD);
    const auto set_default = DllCall<SetDefaultDllDirectoriesCall>(GetModuleHandleA("kernel32.dll"),
                                                                   "SetDefaultDllDirectories");
    if (set_default != nullptr && set_default(LOAD_LIBRARY_SEARCH_SYSTEM32)) return;
    SetDllDirectoryA("");
}

HMODULE LoadSystemDll(const char* name) {
    HMODULE dll = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll != nullptr || GetLastError() != ERROR_INVALID_PARAMETER) return dll;
    // Windows 7 without its loader update refuses the flag: name the file by its
    // full path in the system directory instead, which searches nowhere else.
    char path[MAX_PATH];
    const UINT length = GetSystemDirectoryA(path, MAX_PATH);
    if (length == 0 || length + 1 + lstrlenA(name) >= MAX_PATH) return nullptr;
    lstrcatA(path, "\\");
    lstrcatA(path, name);
    return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}
