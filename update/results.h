// The results that the steps of an update cycle pass up to the worker, each
// produced in adapter/, link/ or update/ and turned into messages only by
// UpdateWorker. 0 is success everywhere; a caller passes any other result on
// unchanged.
#pragma once

#include <cstdint>

// No device detected: the worker starts a new cycle at once, without a message.
// (The closing frame's missing echo on its last attempt comes out as the same 1.)
constexpr int32_t ResultNoDevice = 1;
constexpr int32_t ResultNoIdentity = 7;      // the identity request failed every attempt
constexpr int32_t ResultNoBridge = 13;       // the bridge was not opened: the direct path
constexpr int32_t ResultNoDeviceList = 101;  // the driver cannot list the adapters
constexpr int32_t ResultNoAdapter = 102;     // no adapter opened
constexpr int32_t ResultUnsupported = 121;   // no catalogue package fits the device
constexpr int32_t ResultUpToDate = 122;      // the device has the package's version already
constexpr int32_t ResultFrameFailed = 201;   // an image frame failed every attempt
