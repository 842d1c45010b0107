// The loader tests' program's LoadLibraryExA, GetProcAddress and
// SetDllDirectoryA, replaced (older_windows.h). The system's own calls are taken
// from ntdll by name, since this program's GetProcAddress is the replacement.
#include "older_windows.h"

#include <cstring>

#include "import_pointer.h"

namespace older_windows {

bool Windows7WithoutLoaderUpdate = false;
std::vector<LoadCall> Loads;
std::vector<std::string> DllDirectories;
bool RecordTimer = false;
UINT BeginAnswer = 0;
std::vector<std::string> TimerCalls;

}  // namespace older_windows

namespace {

using namespace older_windows;

// The flags that the loader update brought (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR up to
// LOAD_LIBRARY_SEARCH_DEFAULT_DIRS), which Windows 7 without it refuses.
constexpr DWORD LoaderUpdateFlags = 0x00001F00;

// The calls that Windows 7 without its loader update does not have.
const char* const MissingOnWindows7[] = {"SetDefaultDllDirectories", "AddDllDirectory", "RemoveDllDirectory",
                                         "SetProcessInformation"};

struct AnsiName {
    USHORT length;
    USHORT room;
    const char* text;
};

}  // namespace

extern "C" LONG NTAPI LdrGetProcedureAddress(HMODULE module, const AnsiName* name, ULONG ordinal, void** address);

namespace {

// The system's GetProcAddress: by name, or by ordinal for a name that is one.
FARPROC SystemProcAddress(HMODULE module, LPCSTR name) {
    void* address = nullptr;
    LONG status;
    if (IS_INTRESOURCE(name)) {
        status = LdrGetProcedureAddress(module, nullptr, ULONG(reinterpret_cast<ULONG_PTR>(name)), &address);
    } else {
        const AnsiName text{USHORT(std::strlen(name)), USHORT(std::strlen(name) + 1), name};
        status = LdrGetProcedureAddress(module, &text, 0, &address);
    }
    if (status != 0) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(address);
}

template <typename Call>
Call Kernel32(const char* name) {
    return reinterpret_cast<Call>(reinterpret_cast<void*>(SystemProcAddress(GetModuleHandleA("kernel32.dll"), name)));
}

using LoadLibraryExCall = HMODULE(WINAPI*)(LPCSTR, HANDLE, DWORD);
using GetProcAddressCall = FARPROC(WINAPI*)(HMODULE, LPCSTR);
using SetDllDirectoryCall = BOOL(WINAPI*)(LPCSTR);

UINT WINAPI RecordBeginPeriod(UINT period) {
    TimerCalls.push_back("timeBeginPeriod " + std::to_string(period));
    return BeginAnswer;
}

UINT WINAPI RecordEndPeriod(UINT period) {
    TimerCalls.push_back("timeEndPeriod " + std::to_string(period));
    return 0;
}

BOOL WINAPI RecordSetProcessInformation(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD) {
    TimerCalls.push_back("SetProcessInformation");
    return TRUE;
}

// A call as GetProcAddress gives it; the caller casts it back to its own type.
template <typename Call>
FARPROC AsFarProc(Call call) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(call));
}

HMODULE WINAPI ReplacedLoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags) {
    static const auto call = Kernel32<LoadLibraryExCall>("LoadLibraryExA");
    const bool refused = Windows7WithoutLoaderUpdate && (flags & LoaderUpdateFlags) != 0;
    Loads.push_back({name ? name : "(null)", flags, refused});
    if (refused) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return call(name, file, flags);
}

FARPROC WINAPI ReplacedGetProcAddress(HMODULE module, LPCSTR name) {
    if (!IS_INTRESOURCE(name)) {
        if (Windows7WithoutLoaderUpdate) {
            for (const char* missing : MissingOnWindows7) {
                if (std::strcmp(name, missing) == 0) {
                    SetLastError(ERROR_PROC_NOT_FOUND);
                    return nullptr;
                }
            }
        }
        if (RecordTimer) {
            if (std::strcmp(name, "timeBeginPeriod") == 0) return AsFarProc(RecordBeginPeriod);
            if (std::strcmp(name, "timeEndPeriod") == 0) return AsFarProc(RecordEndPeriod);
            if (std::strcmp(name, "SetProcessInformation") == 0) return AsFarProc(RecordSetProcessInformation);
        }
    }
    return SystemProcAddress(module, name);
}

BOOL WINAPI ReplacedSetDllDirectoryA(LPCSTR folder) {
    static const auto call = Kernel32<SetDllDirectoryCall>("SetDllDirectoryA");
    DllDirectories.push_back(folder ? folder : "(null)");
    return call(folder);
}

}  // namespace

extern "C" {
LoadLibraryExCall ReplacedLoadLibraryExAPointer asm(TAMLIN_IMPORT_POINTER(LoadLibraryExA, 12)) = ReplacedLoadLibraryExA;
GetProcAddressCall ReplacedGetProcAddressPointer asm(TAMLIN_IMPORT_POINTER(GetProcAddress, 8)) = ReplacedGetProcAddress;
SetDllDirectoryCall ReplacedSetDllDirectoryAPointer asm(TAMLIN_IMPORT_POINTER(SetDllDirectoryA, 4)) =
    ReplacedSetDllDirectoryA;
}
