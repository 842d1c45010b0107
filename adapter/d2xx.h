// Our own declarations of the D2XX calls that the program makes on the FT232R
// adapter, with the library's names. Written from the library's public
// documentation; on Windows d2xx_loader_win32.cpp resolves them from FTD2XX.dll at
// run time, in the Linux tests the simulator provides them. Worker thread only.
#pragma once

#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define FT_CALL __stdcall
#else
#define FT_CALL
#endif

// The stand-in DLL exports these names; everything else just declares them.
#if defined(_WIN32) && defined(TAMLIN_D2XX_EXPORT)
#define FT_EXPORT extern "C" __declspec(dllexport)
#else
#define FT_EXPORT extern "C"
#endif

using FT_STATUS = uint32_t;  // 0 is success
using FT_HANDLE = void*;

constexpr FT_STATUS FT_OK = 0;
constexpr FT_STATUS FT_INVALID_HANDLE = 1;
constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
constexpr FT_STATUS FT_DEVICE_NOT_OPENED = 3;
constexpr FT_STATUS FT_IO_ERROR = 4;
constexpr FT_STATUS FT_OTHER_ERROR = 18;

constexpr uint32_t FT_OPEN_BY_DESCRIPTION = 2;
constexpr uint8_t FT_BITS_8 = 8;
constexpr uint8_t FT_STOP_BITS_1 = 0;
constexpr uint8_t FT_PARITY_NONE = 0;
constexpr uint16_t FT_FLOW_NONE = 0;

// One entry of the device-information list, in the library's field order. Its
// size follows the pointer size of the build: 100 bytes in a 32-bit program,
// 104 in a 64-bit one (the handle is 8-aligned there).
struct FT_DEVICE_LIST_INFO_NODE {
    uint32_t Flags;
    uint32_t Type;
    uint32_t ID;
    uint32_t LocId;
    char SerialNumber[16];
    char Description[64];
    FT_HANDLE ftHandle;
};
static_assert(sizeof(void*) != 4 || sizeof(FT_DEVICE_LIST_INFO_NODE) == 100,
              "device list node: 100 bytes in a 32-bit build");
static_assert(sizeof(void*) != 8 || sizeof(FT_DEVICE_LIST_INFO_NODE) == 104,
              "device list node: 104 bytes in a 64-bit build");

FT_EXPORT FT_STATUS FT_CALL FT_CreateDeviceInfoList(uint32_t* count);
FT_EXPORT FT_STATUS FT_CALL FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, uint32_t* count);
FT_EXPORT FT_STATUS FT_CALL FT_OpenEx(void* arg, uint32_t flags, FT_HANDLE* handle);
FT_EXPORT FT_STATUS FT_CALL FT_SetFlowControl(FT_HANDLE handle, uint16_t mode, uint8_t xon, uint8_t xoff);
FT_EXPORT FT_STATUS FT_CALL FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t word_length,
                                                      uint8_t stop_bits, uint8_t parity);
FT_EXPORT FT_STATUS FT_CALL FT_SetBaudRate(FT_HANDLE handle, uint32_t baud);
FT_EXPORT FT_STATUS FT_CALL FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms);
FT_EXPORT FT_STATUS FT_CALL FT_SetChars(FT_HANDLE handle, uint8_t event_char, uint8_t event_enable,
                                        uint8_t error_char, uint8_t error_enable);
FT_EXPORT FT_STATUS FT_CALL FT_SetBreakOn(FT_HANDLE handle);
FT_EXPORT FT_STATUS FT_CALL FT_SetBreakOff(FT_HANDLE handle);
FT_EXPORT FT_STATUS FT_CALL FT_GetStatus(FT_HANDLE handle, uint32_t* rx_queue, uint32_t* tx_queue,
                                         uint32_t* event_status);
FT_EXPORT FT_STATUS FT_CALL FT_Read(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* got);
FT_EXPORT FT_STATUS FT_CALL FT_Write(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* written);
FT_EXPORT FT_STATUS FT_CALL FT_GetDeviceInfo(FT_HANDLE handle, uint32_t* type, uint32_t* id,
                                             char* serial, char* description, void* reserved);
FT_EXPORT FT_STATUS FT_CALL FT_Close(FT_HANDLE handle);
