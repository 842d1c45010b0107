// The program's process-wide state put back as it is at start, beside the
// world's own Reset: for the tests and the benchmarks that run the core many
// times in one process. Header only, so that the stand-in DLL, which is built
// from sim/ without the core, does not carry it.
#pragma once

#include "adapter/adapter.h"
#include "app/status_log.h"
#include "host/host.h"
#include "link/link.h"
#include "update/update.h"

inline void ResetProgramState() {
    Adapter = nullptr;
    LinkFault = 0;
    EchoSkip = 0;
    SpinnerIndex = 0;
    AnswerCount = 0;
    DeviceIdentity = DeviceIdentityWords{};
    DeferredFrame.length = 0;
    RequestBuffer.count = 0;
    ReplyBuffer.count = 0;
    MainWindow = nullptr;
    FirmwareCatalogue = &BuiltInCatalogue;
    StatusClear();
}
