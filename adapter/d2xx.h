// Our own declarations of the D2XX calls that the program makes on the FT232R
// adapter, with the library's names. Written from the library's public
// documentation; on Windows d2xx_loader_win32.cpp resolves them from FTD2XX.dll at
// run time, in the Linux tests the simulator provides them. Worker thread only.
#pragma once

#include <cstdint>

#include "adapter/d2xx_calls.h"

#if defined(_WIN32) && !defined(_WIN64)
#define FT_CALL __stdcall
#else
#define FT_CALL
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
// 104 in a 64-bit one (the handle is 8-aligned there; docs/decisions.md: The
// device-list node of 104 bytes in the 64-bit library).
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

// The calls themselves, from the one list of them (d2xx_calls.h).
#define TAMLIN_D2XX_DECLARE(ret, name, params, args) extern "C" ret FT_CALL FT_##name params;
TAMLIN_D2XX_CALLS(TAMLIN_D2XX_DECLARE)
#undef TAMLIN_D2XX_DECLARE
