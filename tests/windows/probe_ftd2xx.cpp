// A small DLL that shows whether a program loaded it: on load it leaves a marker
// file beside itself (its own file name with ".loaded" added) that names the
// program that loaded it. It answers the device-list call with 7 devices and has
// none of the other calls, so a program that resolves a missing call can be seen
// failing it. Used as FTD2XX.dll, the decoy in the program's folders and the
// driver installed into the system directory while the program runs, and copied
// under other DLLs' names as their decoys.
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "adapter/d2xx.h"

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    char path[MAX_PATH + 16] = "";
    const DWORD length = GetModuleFileNameA(self, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return TRUE;
    std::strcat(path, ".loaded");
    HANDLE marker = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (marker == INVALID_HANDLE_VALUE) return TRUE;
    char program[MAX_PATH] = "";
    const DWORD program_length = GetModuleFileNameA(nullptr, program, MAX_PATH);
    DWORD written = 0;
    WriteFile(marker, program, program_length, &written, nullptr);
    CloseHandle(marker);
    return TRUE;
}

// With the library's calling convention; its plain name also in a 32-bit build
// (the build links it with --kill-at, which drops the @4 of __stdcall).
extern "C" __declspec(dllexport) FT_STATUS FT_CALL FT_CreateDeviceInfoList(uint32_t* count) {
    *count = 7;
    return FT_OK;
}
