// libFuzzer target: arbitrary received bytes, in arbitrary chunks and at arbitrary
// times, fed into the exchange, the device detection and the identity query.
//
// Input layout: byte 0 picks the operation and the echo setting; then chunks of
// [delay in ms][length][length bytes], each chunk reaching the receive queue
// delay ms after the previous one (counted from the operation's first write).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/d2xx.h"
#include "app/status_log.h"
#include "host/host.h"
#include "link/link.h"

namespace {

struct Chunk {
    uint64_t at_ms;
    std::vector<uint8_t> bytes;
};

uint64_t NowMs = 0;
std::vector<Chunk> Pending;
std::vector<uint8_t> Queue;
size_t NextChunk = 0;
uint64_t Origin = 0;
bool Started = false;
int OpenHandle = 0;

void Deliver() {
    while (Started && NextChunk < Pending.size() && Origin + Pending[NextChunk].at_ms <= NowMs) {
        const auto& bytes = Pending[NextChunk].bytes;
        Queue.insert(Queue.end(), bytes.begin(), bytes.end());
        ++NextChunk;
    }
}

void Abort(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

// --- The host seam, on a clock of the fuzzer's own -------------------------------
uint32_t HostTickCount() { return static_cast<uint32_t>(0xFFFFF000u + NowMs); }
void HostSleep(uint32_t ms) {
    NowMs += ms;
    Deliver();
}
void HostRequestRepaint(void*) {}
bool HostTouchComPort(const char*) { return false; }
int HostMessageBox(void*, const char*, const char*, unsigned) { return HostAnswerNo; }
void HostPostCommand(void*, unsigned) {}

// --- The D2XX calls ----------------------------------------------------------
// Every call of the list succeeds and leaves its outputs alone, unless the fuzzer
// models it below: a new call needs nothing here until the link reads what it says.
template <auto call>
struct Fake {
    template <typename... Args>
    static FT_STATUS Run(Args...) {
        return FT_OK;
    }
};

// One adapter, always there and always opened.
template <>
struct Fake<&FT_CreateDeviceInfoList> {
    static FT_STATUS Run(uint32_t* count) {
        *count = 1;
        return FT_OK;
    }
};
template <>
struct Fake<&FT_GetDeviceInfoList> {
    static FT_STATUS Run(FT_DEVICE_LIST_INFO_NODE*, uint32_t* count) {
        *count = 1;
        return FT_OK;
    }
};
template <>
struct Fake<&FT_OpenEx> {
    static FT_STATUS Run(void*, uint32_t, FT_HANDLE* handle) {
        *handle = &OpenHandle;
        return FT_OK;
    }
};

// The receive queue, filled from the input's chunks as the clock passes them.
template <>
struct Fake<&FT_GetStatus> {
    static FT_STATUS Run(FT_HANDLE, uint32_t* rx, uint32_t* tx, uint32_t* events) {
        Deliver();
        *rx = static_cast<uint32_t>(Queue.size());
        *tx = 0;
        *events = 0;
        return FT_OK;
    }
};
// The library's read returns only once it has all it asked for: a read for more
// than is queued would wait here for good, so it is a finding.
template <>
struct Fake<&FT_Read> {
    static FT_STATUS Run(FT_HANDLE, void* buffer, uint32_t count, uint32_t* got) {
        Abort(count <= Queue.size());
        const uint32_t n = count < Queue.size() ? count : static_cast<uint32_t>(Queue.size());
        std::memcpy(buffer, Queue.data(), n);
        Queue.erase(Queue.begin(), Queue.begin() + n);
        *got = n;
        return FT_OK;
    }
};
template <>
struct Fake<&FT_Write> {
    static FT_STATUS Run(FT_HANDLE, void*, uint32_t, uint32_t* written) {
        // The first write starts the chunks' timeline: what came before it was drained.
        if (!Started) {
            Started = true;
            Origin = NowMs;
            Deliver();
        }
        *written = 0;
        return FT_OK;
    }
};

#define TAMLIN_FUZZ_FAKE(ret, name, params, args) \
    ret FT_CALL FT_##name params { return Fake<&FT_##name>::Run args; }
TAMLIN_D2XX_CALLS(TAMLIN_FUZZ_FAKE)
#undef TAMLIN_FUZZ_FAKE

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    NowMs = 0;
    Queue.clear();
    Pending.clear();
    NextChunk = 0;
    Started = false;
    uint64_t at = 0;
    for (size_t i = 1; i + 2 <= size;) {
        at += data[i];
        const size_t length = data[i + 1];
        i += 2;
        const size_t take = length < size - i ? length : size - i;
        Pending.push_back({at, std::vector<uint8_t>(data + i, data + i + take)});
        i += take;
    }

    Adapter = &OpenHandle;
    LinkFault = 0;
    const uint8_t mode = data[0];
    EchoSkip = (mode >> 2) & 1u;
    switch (mode & 3) {
        case 0: {
            // A request with the identity query's match byte and a 40-byte length.
            PlaceRequest(IdentityRequest + 2, 40);
            const int32_t result = Exchange(1500);
            Abort(result >= 0 && result <= 2);
            Abort(ReplyBuffer.count <= LinkBufferSize);
            if (result == 0) {
                Abort(ReplyBuffer.count >= 5 && ReplyBuffer.count <= 260);
                Abort(ReplyBuffer.bytes[0] == ReplyStart && ReplyBuffer.bytes[1] == 0x31);
            }
            break;
        }
        case 1: {
            const int32_t result = DetectionWait();
            Abort(result == 0 || result == 1);
            Abort(SpinnerIndex >= 0 && SpinnerIndex <= 3);
            break;
        }
        case 2: {
            const int32_t result = QueryIdentity();
            Abort(result == 0 || result == 7);
            if (result == 7) Abort(DeviceIdentity.hw_id == 0 && DeviceIdentity.num_b == 0);
            LogIdentity();
            break;
        }
        default: {
            const int32_t result = ProbeOnce();
            Abort(result == 0 || result == 1);
            break;
        }
    }
    const StatusLogState log = StatusSnapshot();
    Abort(log.index >= 0 && log.index <= 9);
    return 0;
}
