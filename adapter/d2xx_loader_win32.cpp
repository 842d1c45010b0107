// The D2XX calls on Windows: FTD2XX.dll loaded from the system directory at run
// time, each call resolved by name into a typed pointer.
#include "adapter/d2xx.h"

#include <windows.h>

#include "host/system_dll_win32.h"

namespace {

// A missing driver is looked for again, but not more often than this, so that a
// driver installed while the program runs is found within about a second and the
// worker's 100 ms retries do not search the disk each time.
constexpr DWORD LoadRetryPauseMs = 1000;
constexpr char LibraryName[] = "FTD2XX.dll";

// One typed pointer per call of the list, named after the call.
struct D2xxCalls {
#define TAMLIN_D2XX_POINTER(ret, name, params, args) decltype(&FT_##name) name;
    TAMLIN_D2XX_CALLS(TAMLIN_D2XX_POINTER)
#undef TAMLIN_D2XX_POINTER
};

HMODULE Library = nullptr;
D2xxCalls Calls = {};
bool LoadTried = false;
DWORD LastLoadTick = 0;

// Only the system directory is searched: a FTD2XX.dll in the current directory,
// beside the program or on the PATH is never loaded (docs/decisions.md:
// FTD2XX.dll from the system directory only, its calls resolved by name).
bool LibraryLoaded() {
    if (Library != nullptr) return true;
    const DWORD now = GetTickCount();
    if (LoadTried && now - LastLoadTick < LoadRetryPauseMs) return false;
    LoadTried = true;
    LastLoadTick = now;
    Library = LoadSystemDll(LibraryName);
    if (Library == nullptr) return false;
#define TAMLIN_D2XX_RESOLVE(ret, name, params, args) \
    Calls.name = DllCall<decltype(Calls.name)>(Library, "FT_" #name);
    TAMLIN_D2XX_CALLS(TAMLIN_D2XX_RESOLVE)
#undef TAMLIN_D2XX_RESOLVE
    return true;
}

// The call's pointer once the library is there, or null: a missing library or a
// missing entry point makes the call fail without doing anything.
template <typename Call>
Call Find(const Call& call) {
    return LibraryLoaded() ? call : nullptr;
}

}  // namespace

// Each call of the program goes to the library's entry point of the same name.
#define TAMLIN_D2XX_WRAPPER(ret, name, params, args) \
    ret FT_CALL FT_##name params {                    \
        auto call = Find(Calls.name);                 \
        return call ? call args : FT_OTHER_ERROR;     \
    }
TAMLIN_D2XX_CALLS(TAMLIN_D2XX_WRAPPER)
#undef TAMLIN_D2XX_WRAPPER
