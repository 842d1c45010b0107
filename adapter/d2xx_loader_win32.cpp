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

struct D2xxCalls {
    decltype(&FT_CreateDeviceInfoList) create_device_info_list;
    decltype(&FT_GetDeviceInfoList) get_device_info_list;
    decltype(&FT_OpenEx) open_ex;
    decltype(&FT_SetFlowControl) set_flow_control;
    decltype(&FT_SetDataCharacteristics) set_data_characteristics;
    decltype(&FT_SetBaudRate) set_baud_rate;
    decltype(&FT_SetLatencyTimer) set_latency_timer;
    decltype(&FT_SetChars) set_chars;
    decltype(&FT_SetBreakOn) set_break_on;
    decltype(&FT_SetBreakOff) set_break_off;
    decltype(&FT_GetStatus) get_status;
    decltype(&FT_Read) read;
    decltype(&FT_Write) write;
    decltype(&FT_GetDeviceInfo) get_device_info;
    decltype(&FT_Close) close;
};

HMODULE Library = nullptr;
D2xxCalls Calls = {};
bool LoadTried = false;
DWORD LastLoadTick = 0;

template <typename Call>
void Resolve(Call& call, const char* name) {
    call = DllCall<Call>(Library, name);
}

// Only the system directory is searched: a FTD2XX.dll in the current directory,
// beside the program or on the PATH is never loaded.
bool LibraryLoaded() {
    if (Library != nullptr) return true;
    const DWORD now = GetTickCount();
    if (LoadTried && now - LastLoadTick < LoadRetryPauseMs) return false;
    LoadTried = true;
    LastLoadTick = now;
    Library = LoadSystemDll(LibraryName);
    if (Library == nullptr) return false;
    Resolve(Calls.create_device_info_list, "FT_CreateDeviceInfoList");
    Resolve(Calls.get_device_info_list, "FT_GetDeviceInfoList");
    Resolve(Calls.open_ex, "FT_OpenEx");
    Resolve(Calls.set_flow_control, "FT_SetFlowControl");
    Resolve(Calls.set_data_characteristics, "FT_SetDataCharacteristics");
    Resolve(Calls.set_baud_rate, "FT_SetBaudRate");
    Resolve(Calls.set_latency_timer, "FT_SetLatencyTimer");
    Resolve(Calls.set_chars, "FT_SetChars");
    Resolve(Calls.set_break_on, "FT_SetBreakOn");
    Resolve(Calls.set_break_off, "FT_SetBreakOff");
    Resolve(Calls.get_status, "FT_GetStatus");
    Resolve(Calls.read, "FT_Read");
    Resolve(Calls.write, "FT_Write");
    Resolve(Calls.get_device_info, "FT_GetDeviceInfo");
    Resolve(Calls.close, "FT_Close");
    return true;
}

// The call's pointer once the library is there, or null: a missing library or a
// missing entry point makes the call fail without doing anything.
template <typename Call>
Call Find(const Call& call) {
    return LibraryLoaded() ? call : nullptr;
}

}  // namespace

FT_STATUS FT_CALL FT_CreateDeviceInfoList(uint32_t* count) {
    auto call = Find(Calls.create_device_info_list);
    return call ? call(count) : FT_OTHER_ERROR;
}

FT_STATUS FT_CALL FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, uint32_t* count) {
    auto call = Find(Calls.get_device_info_list);
    return call ? call(nodes, count) : FT_OTHER_ERROR;
}

FT_STATUS FT_CALL FT_OpenEx(void* arg, uint32_t flags, FT_HANDLE* handle) {
    auto call = Find(Calls.open_ex);
    return call ? call(arg, flags, handle) : FT_OTHER_ERROR;
}

FT_STATUS FT_CALL FT_SetFlowControl(FT_HANDLE handle, uint16_t mode, uint8_t xon, uint8_t xoff) {
    auto call = Find(Calls.set_flow_control);
    return call ? call(handle, mode, xon, xoff) : FT_OTHER_ERROR;
}

FT_STATUS FT_CALL FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t word_length, uint8_t stop_bits,
                                            uint8_t parity) {
    auto call = Find(Calls.set_data_characteristics);
    return call ? call(handle, word_length, stop_bits, parity) : FT_OTHER_ERROR;
}

FT_STATUS FT_CALL FT_SetBaudRate(FT_HANDLE handle, uint32_t baud) {
    auto call = Find(Calls.set_baud_rate);
    return call ? call(handle, baud) : FT_OTHER_ERROR;
}

FT_STATUS FT_CALL FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms) {
    auto call = Find(Calls.set_latency_timer);
    return call ? call(handle, ms) : FT_OTHER_ERROR;
}

FT_STATUS FT_CALL FT_SetChars(FT_HANDLE handle, uint8_t event_char, uint8_t event_enable, uint8_t error_char,
                              uint8_t error_enable) {
    auto call = Find(Calls.set_chars);
    return call ? call(handle, event_char, event_enable, error_char, error_enable) : FT_OTHER_ERROR;
}

FT_STATUS FT_CALL FT_SetBreakOn(FT_HANDLE handle) {
    auto call = Find(Calls.set_break_on);
    return call ? call(handle) : FT_OTHER_ERROR;
}

FT_STATUS FT_CALL FT_SetBreakOff(FT_HANDLE handle) {
    auto call = Find(Calls.set_break_off);
    return call ? call(handle) : FT_OTHER_ERROR;
}

FT_STATUS FT_CALL FT_GetStatus(FT_HANDLE handle, uint32_t* rx_queue, uint32_t* tx_queue,
                               uint32_t* event_status) {
    auto call = Find(Calls.get_status);
    return call ? call(handle, rx_queue, tx_queue, event_status) : FT_OTHER_ERROR;
}

FT_STATUS FT_CALL FT_Read(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* got) {
    auto call = Find(Calls.read);
    return call ? call(handle, buffer, count, got) : FT_OTHER_ERROR;
}

FT_STATUS FT_CALL FT_Write(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* written) {
    auto call = Find(Calls.write);
    return call ? call(handle, buffer, count, written) : FT_OTHER_ERROR;
}

FT_STATUS FT_CALL FT_GetDeviceInfo(FT_HANDLE handle, uint32_t* type, uint32_t* id, char* serial,
                                   char* description, void* reserved) {
    auto call = Find(Calls.get_device_info);
    return call ? call(handle, type, id, serial, description, reserved) : FT_OTHER_ERROR;
}

FT_STATUS FT_CALL FT_Close(FT_HANDLE handle) {
    auto call = Find(Calls.close);
    return call ? call(handle) : FT_OTHER_ERROR;
}
