// The request/reply exchange: drain, write, the local echo, the reply taken byte
// by byte and accepted at the byte that completes it.
#include <cstring>

#include "adapter/adapter.h"
#include "host/host.h"
#include "link/link.h"

LinkBuffer RequestBuffer = {};
LinkBuffer ReplyBuffer = {};
uint32_t EchoSkip = 0;

namespace {

uint8_t DrainScratch[LinkBufferSize];

// Reads and forgets what is waiting, chunk by chunk, until nothing is.
void Drain(uint32_t chunk) {
    while (ReadWaiting(DrainScratch, chunk) != 0) {
    }
}

// One byte if one is waiting. Reads exactly one byte so that the echo comparison
// and the reply acceptance are decided at the byte on which they become true.
bool TakeByte(uint8_t& byte) { return ReadWaiting(&byte, 1) != 0; }

void StoreByte(uint8_t byte) {
    if (ReplyBuffer.count < LinkBufferSize) ReplyBuffer.bytes[ReplyBuffer.count++] = byte;
}

// Echo phase: true when the request's own bytes came back within EchoLimitMs.
bool AwaitEcho(uint32_t t0) {
    const uint32_t length = RequestBuffer.count;
    for (;;) {
        const uint32_t s = HostTickCount();
        uint8_t byte;
        if (TakeByte(byte)) {
            StoreByte(byte);
            if (ReplyBuffer.count == 1 && byte != RequestBuffer.bytes[0]) ReplyBuffer.count = 0;
            if (ReplyBuffer.count == length) {
                if (std::memcmp(ReplyBuffer.bytes, RequestBuffer.bytes, length) == 0) return true;
                // A false start: shift the oldest byte out and compare again once
                // the count is back at the request's length.
                std::memmove(ReplyBuffer.bytes, ReplyBuffer.bytes + 1, length - 1);
                --ReplyBuffer.count;
            }
        } else {
            HostSleep(PollSleepMs);
        }
        if (s - t0 > EchoLimitMs) return false;
    }
}

}  // namespace

void DrainInput() { Drain(DrainChunk); }

void PlaceRequest(const uint8_t* bytes, uint32_t length) {
    std::memcpy(RequestBuffer.bytes, bytes, length);
    RequestBuffer.count = length;
}

int32_t Exchange(uint32_t timeout_ms) {
    Drain(LinkBufferSize);

    // With no adapter open no call is made and the write counts as failed
    // (docs/decisions.md: An exchange without an open adapter).
    uint32_t written = 0;
    if (Adapter == nullptr ||
        FT_Write(Adapter, RequestBuffer.bytes, RequestBuffer.count, &written) != FT_OK) {
        ++LinkFault;
    }

    ReplyBuffer.count = 0;
    int32_t result = 1;
    const uint32_t t0 = HostTickCount();

    if (EchoSkip != 0 || AwaitEcho(t0)) {
        ReplyBuffer.count = 0;
        result = 2;
    }

    // Reply phase. After a missed echo it still runs its whole time, but accepts
    // nothing: the bytes behind the partial echo cannot be told from its rest.
    const uint32_t t1 = HostTickCount();
    for (;;) {
        const uint32_t s = HostTickCount();
        uint8_t byte;
        if (TakeByte(byte)) {
            StoreByte(byte);
            if (ReplyBuffer.count == 1 && byte != ShortAnswerStart && byte != ReplyStart) {
                ReplyBuffer.count = 0;
            }
            if (result == 2 && ReplyBuffer.count > 4 &&
                ReplyBuffer.bytes[1] == RequestBuffer.bytes[1] && CheckReply(ReplyBuffer) == 0) {
                result = 0;
                DescrambleReply(ReplyBuffer);
                break;
            }
        } else {
            HostSleep(PollSleepMs);
        }
        if (s - t1 > timeout_ms) break;
    }

    HostSleep(ExchangePauseMs);
    return result;
}
