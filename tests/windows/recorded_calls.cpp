// Records the shell's calls of DefWindowProcA and of the GDI calls that make and
// free a paint's objects, and passes each call on to the system; refuses
// CreateThread while a test asks it to, as Windows does when it has nothing left
// to give.
//
// The import pointers of those calls are defined here (import_pointer.h), for
// all code of this test program, so the tests can see which messages got the
// default handling and whether a paint left a GDI object behind, also where Wine
// does not count GDI objects. A pointer of a wrong name would record nothing;
// the tests see that (GdiObjectsMade, ReachedDefault).
#include "import_pointer.h"
#include "window_test_support.h"

std::vector<DefaultCall> DefaultCalls;
std::set<HGDIOBJ> LiveGdiObjects;
size_t GdiObjectsMade = 0;
bool RefuseCreateThread = false;
int CreateThreadRefusals = 0;

namespace {

template <typename Call>
Call SystemCall(const char* module, const char* name) {
    return reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(module), name)));
}

using DefWindowProcCall = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
using LoadBitmapCall = HBITMAP(WINAPI*)(HINSTANCE, LPCSTR);
using CreateCompatibleDCCall = HDC(WINAPI*)(HDC);
using DeleteDCCall = BOOL(WINAPI*)(HDC);
using DeleteObjectCall = BOOL(WINAPI*)(HGDIOBJ);
using CreateThreadCall = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);

LRESULT WINAPI RecordDefWindowProcA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    static const auto call = SystemCall<DefWindowProcCall>("user32.dll", "DefWindowProcA");
    DefaultCalls.push_back({window, message, wparam});
    return call(window, message, wparam, lparam);
}

HBITMAP WINAPI RecordLoadBitmapA(HINSTANCE instance, LPCSTR name) {
    static const auto call = SystemCall<LoadBitmapCall>("user32.dll", "LoadBitmapA");
    HBITMAP bitmap = call(instance, name);
    if (bitmap != nullptr) {
        LiveGdiObjects.insert(bitmap);
        ++GdiObjectsMade;
    }
    return bitmap;
}

HDC WINAPI RecordCreateCompatibleDC(HDC device) {
    static const auto call = SystemCall<CreateCompatibleDCCall>("gdi32.dll", "CreateCompatibleDC");
    HDC memory = call(device);
    if (memory != nullptr) {
        LiveGdiObjects.insert(memory);
        ++GdiObjectsMade;
    }
    return memory;
}

BOOL WINAPI RecordDeleteDC(HDC device) {
    static const auto call = SystemCall<DeleteDCCall>("gdi32.dll", "DeleteDC");
    const BOOL done = call(device);
    if (done) LiveGdiObjects.erase(device);
    return done;
}

// A bitmap still selected into a DC is not freed; GetObjectType tells.
BOOL WINAPI RecordDeleteObject(HGDIOBJ object) {
    static const auto call = SystemCall<DeleteObjectCall>("gdi32.dll", "DeleteObject");
    const BOOL done = call(object);
    if (done && GetObjectType(object) == 0) LiveGdiObjects.erase(object);
    return done;
}

HANDLE WINAPI RecordCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                                 LPVOID parameter, DWORD flags, LPDWORD id) {
    static const auto call = SystemCall<CreateThreadCall>("kernel32.dll", "CreateThread");
    if (RefuseCreateThread) {
        ++CreateThreadRefusals;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return call(security, stack, start, parameter, flags, id);
}

}  // namespace

extern "C" {
DefWindowProcCall RecordedDefWindowProcA asm(TAMLIN_IMPORT_POINTER(DefWindowProcA, 16)) = RecordDefWindowProcA;
LoadBitmapCall RecordedLoadBitmapA asm(TAMLIN_IMPORT_POINTER(LoadBitmapA, 8)) = RecordLoadBitmapA;
CreateCompatibleDCCall RecordedCreateCompatibleDC asm(TAMLIN_IMPORT_POINTER(CreateCompatibleDC, 4)) =
    RecordCreateCompatibleDC;
DeleteDCCall RecordedDeleteDC asm(TAMLIN_IMPORT_POINTER(DeleteDC, 4)) = RecordDeleteDC;
DeleteObjectCall RecordedDeleteObject asm(TAMLIN_IMPORT_POINTER(DeleteObject, 4)) = RecordDeleteObject;
CreateThreadCall RecordedCreateThread asm(TAMLIN_IMPORT_POINTER(CreateThread, 24)) = RecordCreateThread;
}

bool ReachedDefault(HWND window, UINT message) {
    for (const DefaultCall& call : DefaultCalls) {
        if (call.window == window && call.message == message) return true;
    }
    return false;
}

bool ReachedDefault(HWND window, UINT message, WPARAM wparam) {
    for (const DefaultCall& call : DefaultCalls) {
        if (call.window == window && call.message == message && call.wparam == wparam) return true;
    }
    return false;
}
