// A fixture for the simulator's own tests: a fresh world and the D2XX calls and
// sleeps made the way the program makes them, one 1 ms poll at a time.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/d2xx.h"
#include "host/host.h"
#include "sim/device_frames.h"
#include "sim/sim.h"

class SimTest : public ::testing::Test {
protected:
    void SetUp() override { sim::Reset(); }
    void TearDown() override { sim::Reset(); }

    // Plugs the adapter in and opens and configures it as the program does.
    FT_HANDLE OpenLine(uint8_t latency_ms = 4, bool event_char = true) {
        sim::PlugAdapter(true);
        uint32_t count = 0;
        EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
        FT_HANDLE handle = nullptr;
        EXPECT_EQ(FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
        EXPECT_EQ(FT_SetFlowControl(handle, FT_FLOW_NONE, 0, 0), FT_OK);
        EXPECT_EQ(FT_SetDataCharacteristics(handle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE), FT_OK);
        EXPECT_EQ(FT_SetBaudRate(handle, 38400), FT_OK);
        EXPECT_EQ(FT_SetLatencyTimer(handle, latency_ms), FT_OK);
        if (event_char) {
            EXPECT_EQ(FT_SetChars(handle, 13, 1, 0, 0), FT_OK);
        }
        handle_ = handle;
        return handle;
    }

    void Write(const sim::Bytes& bytes) {
        uint32_t written = 0;
        ASSERT_EQ(FT_Write(handle_, const_cast<uint8_t*>(bytes.data()), uint32_t(bytes.size()), &written), FT_OK);
    }

    // Takes whatever the receive queue holds now.
    sim::Bytes Poll() {
        uint32_t rx = 0, tx = 0, events = 0;
        if (FT_GetStatus(handle_, &rx, &tx, &events) != FT_OK || rx == 0) return {};
        sim::Bytes bytes(rx);
        uint32_t got = 0;
        if (FT_Read(handle_, bytes.data(), rx, &got) != FT_OK) return {};
        bytes.resize(got);
        return bytes;
    }

    // Everything received within ms milliseconds, polled once per millisecond.
    sim::Bytes Collect(uint32_t ms) {
        sim::Bytes all = Poll();
        for (uint32_t i = 0; i < ms; ++i) {
            HostSleep(1);
            sim::Bytes more = Poll();
            all.insert(all.end(), more.begin(), more.end());
        }
        return all;
    }

    // Writes a request and polls until a whole reply frame stands behind the
    // echo, or limit_ms has passed; returns the bytes after the echo.
    sim::Bytes Transact(const sim::Bytes& request, uint32_t limit_ms = 2500, bool echo = true) {
        Write(request);
        const size_t skip = echo ? request.size() : 0;
        sim::Bytes got;
        for (uint32_t waited = 0;; ++waited) {
            sim::Bytes more = Poll();
            got.insert(got.end(), more.begin(), more.end());
            if (got.size() >= skip + 3 && got[skip] == sim::DeviceReplyStart &&
                got.size() >= skip + got[skip + 2] + 5u)
                return sim::Bytes(got.begin() + long(skip), got.begin() + long(skip + got[skip + 2] + 5u));
            if (waited >= limit_ms) break;
            HostSleep(1);
        }
        return got.size() > skip ? sim::Bytes(got.begin() + long(skip), got.end()) : sim::Bytes();
    }

    // The plain payload of a whole, intact reply frame; empty when it is not one.
    static sim::Bytes Plain(const sim::Bytes& reply) {
        if (reply.size() < 5 || reply[0] != sim::DeviceReplyStart || reply.size() != reply[2] + 5u) return {};
        if (sim::DeviceCrc16(reply.data(), reply.size()) != 0) return {};
        sim::Bytes plain;
        for (size_t i = 3; i < reply.size() - 2; ++i) plain.push_back(uint8_t((reply[i] + 0x5D) ^ reply[1]));
        return plain;
    }

    // "R8", "R9:2" (a refusal with its reason), or "" when no valid reply came.
    static std::string Tag(const sim::Bytes& reply) {
        const sim::Bytes plain = Plain(reply);
        if (plain.size() < 2) return "";
        std::string tag{char(plain[0]), char(plain[1])};
        if (tag == "R9" && plain.size() >= 3) tag += ":" + std::to_string(plain[2]);
        return tag;
    }

    // True when the probe is answered with the short answer within 20 ms.
    bool ProbeAnswered() {
        const sim::Bytes probe(sim::DeviceProbe, sim::DeviceProbe + 5);
        Write(probe);
        const sim::Bytes got = Collect(20);
        for (size_t k = 0; k + 1 < got.size(); ++k)
            if (got[k] == 0xAC && got[k + 1] == 0x3A) return true;
        return false;
    }

    // A request of the session commands with the image's frame size.
    static sim::Bytes Request(uint8_t match, uint8_t command, const sim::Bytes& data) {
        return sim::MakeRequest(match, command, data, 163);
    }

    FT_HANDLE handle_ = nullptr;
};
