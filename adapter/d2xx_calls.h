// The D2XX calls that the program makes, each written once: what d2xx.h declares,
// what the Windows loader resolves and wraps, what the simulator counts and fails
// and what the stand-in FTD2XX.dll exports are all expanded from this list.
//
// TAMLIN_D2XX_CALLS(X) expands X(return, name, parameters, arguments) once per
// call, in this order: name without the library's "FT_" prefix, parameters as a
// parenthesised declaration list, arguments as the same names in a parenthesised
// call list. The stand-in's module-definition file is generated from the names
// here at build time (sim/standin/exports.def.in), so an entry stays of the form
// X(FT_STATUS, Name, (...), (...)).
#pragma once

#define TAMLIN_D2XX_CALLS(X)                                                                                  \
    X(FT_STATUS, CreateDeviceInfoList, (uint32_t* count), (count))                                            \
    X(FT_STATUS, GetDeviceInfoList, (FT_DEVICE_LIST_INFO_NODE* nodes, uint32_t* count), (nodes, count))       \
    X(FT_STATUS, OpenEx, (void* arg, uint32_t flags, FT_HANDLE* handle), (arg, flags, handle))                \
    X(FT_STATUS, SetFlowControl, (FT_HANDLE handle, uint16_t mode, uint8_t xon, uint8_t xoff),                \
      (handle, mode, xon, xoff))                                                                              \
    X(FT_STATUS, SetDataCharacteristics,                                                                      \
      (FT_HANDLE handle, uint8_t word_length, uint8_t stop_bits, uint8_t parity),                             \
      (handle, word_length, stop_bits, parity))                                                               \
    X(FT_STATUS, SetBaudRate, (FT_HANDLE handle, uint32_t baud), (handle, baud))                              \
    X(FT_STATUS, SetLatencyTimer, (FT_HANDLE handle, uint8_t ms), (handle, ms))                               \
    X(FT_STATUS, SetChars,                                                                                    \
      (FT_HANDLE handle, uint8_t event_char, uint8_t event_enable, uint8_t error_char, uint8_t error_enable), \
      (handle, event_char, event_enable, error_char, error_enable))                                           \
    X(FT_STATUS, SetBreakOn, (FT_HANDLE handle), (handle))                                                    \
    X(FT_STATUS, SetBreakOff, (FT_HANDLE handle), (handle))                                                   \
    X(FT_STATUS, GetStatus,                                                                                   \
      (FT_HANDLE handle, uint32_t* rx_queue, uint32_t* tx_queue, uint32_t* event_status),                     \
      (handle, rx_queue, tx_queue, event_status))                                                             \
    X(FT_STATUS, Read, (FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* got),                       \
      (handle, buffer, count, got))                                                                           \
    X(FT_STATUS, Write, (FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* written),                  \
      (handle, buffer, count, written))                                                                       \
    X(FT_STATUS, GetDeviceInfo,                                                                               \
      (FT_HANDLE handle, uint32_t* type, uint32_t* id, char* serial, char* description, void* reserved),      \
      (handle, type, id, serial, description, reserved))                                                      \
    X(FT_STATUS, Close, (FT_HANDLE handle), (handle))
