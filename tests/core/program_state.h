// The program's process-wide state put back as it is at start, beside the
// world's own sim::Reset: for the tests and the benchmark that run the core many
// times in one process. It lives with the tests because only they (and the
// benchmark) reach into the product's globals; the simulator stays apart from
// the core.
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
