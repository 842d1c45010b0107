// The program's process-wide state put back as it is at start, beside the
// world's own sim::Reset: for the tests and the benchmark that run the core many
// times in one process; and the same state as bytes, for comparing saved copies.
// It lives with the tests because only they (and the benchmark) reach into the
// product's globals; the simulator stays apart from the core.
#pragma once

#include <cstdint>
#include <vector>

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

// The state that ResetProgramState puts back, appended to out byte for byte (the
// handle and the window only as set or not: the program never reads their values).
inline void AppendProgramState(std::vector<uint8_t>& out) {
    auto append = [&out](const void* at, size_t size) {
        const uint8_t* bytes = static_cast<const uint8_t*>(at);
        out.insert(out.end(), bytes, bytes + size);
    };
    const bool adapter_open = Adapter != nullptr, window = MainWindow != nullptr;
    const bool built_in = FirmwareCatalogue == &BuiltInCatalogue;
    append(&adapter_open, sizeof adapter_open);
    append(&LinkFault, sizeof LinkFault);
    append(&EchoSkip, sizeof EchoSkip);
    append(&SpinnerIndex, sizeof SpinnerIndex);
    append(&AnswerCount, sizeof AnswerCount);
    append(&DeviceIdentity, sizeof DeviceIdentity);
    append(&DeferredFrame, sizeof DeferredFrame);
    append(&RequestBuffer, sizeof RequestBuffer);
    append(&ReplyBuffer, sizeof ReplyBuffer);
    append(&window, sizeof window);
    append(&built_in, sizeof built_in);
    const StatusLogState log = StatusSnapshot();
    append(&log, sizeof log);
}
