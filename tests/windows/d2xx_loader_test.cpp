// The run-time loader of FTD2XX.dll: without a driver every call fails and does
// nothing, a FTD2XX.dll in the current folder or beside the program is never
// loaded, and a driver installed into the system directory while the program
// runs is picked up within about a second.
//
// The tests that put a driver into the system directory run only in a Wine
// prefix of their own, which ctest makes and announces with
// TAMLIN_LOADER_OWNS_PREFIX=1; elsewhere they are skipped.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "adapter/adapter.h"
#include "adapter/d2xx.h"
#include "app/status_log.h"

namespace {

constexpr DWORD PastRetryPauseMs = 1100;

std::string Folder(std::string path) {
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

std::string ProgramFolder() {
    char path[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return Folder(path);
}

std::string CurrentFolder() {
    char path[MAX_PATH] = "";
    GetCurrentDirectoryA(MAX_PATH, path);
    return path;
}

std::string SystemFolder() {
    char path[MAX_PATH] = "";
    GetSystemDirectoryA(path, MAX_PATH);
    return path;
}

std::string ProbeDll() {
    return ProgramFolder() + "\\probe\\FTD2XX.dll";
}

bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool OwnsPrefix() {
    char value[8] = "";
    return GetEnvironmentVariableA("TAMLIN_LOADER_OWNS_PREFIX", value, sizeof value) > 0 &&
           std::strcmp(value, "1") == 0;
}

std::string LoadedDriverPath() {
    HMODULE loaded = GetModuleHandleA("FTD2XX.dll");
    if (loaded == nullptr) return "";
    char path[MAX_PATH] = "";
    GetModuleFileNameA(loaded, path, MAX_PATH);
    return path;
}

bool SameFolder(const std::string& a, const std::string& b) {
    return lstrcmpiA(a.c_str(), b.c_str()) == 0;
}

// Starts every run of the program with no driver in its own prefix's system
// directory: a driver put there by an earlier run is still in place.
class OwnPrefix : public ::testing::Environment {
public:
    void SetUp() override {
        if (!OwnsPrefix()) return;
        const std::string driver = SystemFolder() + "\\FTD2XX.dll";
        DeleteFileA(driver.c_str());
        DeleteFileA((driver + ".loaded").c_str());
    }
};
const auto* const OwnPrefixSetUp = ::testing::AddGlobalTestEnvironment(new OwnPrefix);

class D2xxLoader : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Exists(ProbeDll())) << ProbeDll();
        StatusClear();
    }
    void RequireNoDriver() {
        if (!LoadedDriverPath().empty()) GTEST_SKIP() << "a driver is already loaded by an earlier test";
        if (Exists(SystemFolder() + "\\FTD2XX.dll")) {
            GTEST_SKIP() << "this prefix has a FTD2XX.dll in its system directory";
        }
    }
};

}  // namespace

TEST_F(D2xxLoader, WithoutTheDriverEveryCallFailsAndTouchesNothing) {
    RequireNoDriver();
    const uint32_t untouched = 0xA5A5A5A5u;
    FT_HANDLE some_handle = reinterpret_cast<FT_HANDLE>(0x1234);
    struct Call {
        const char* name;
        std::function<FT_STATUS(uint32_t*, FT_HANDLE*)> run;
    };
    const Call calls[] = {
        {"FT_CreateDeviceInfoList", [](uint32_t* out, FT_HANDLE*) { return FT_CreateDeviceInfoList(out); }},
        {"FT_GetDeviceInfoList",
         [](uint32_t* out, FT_HANDLE*) {
             FT_DEVICE_LIST_INFO_NODE node;
             std::memset(&node, 0xA5, sizeof node);
             const FT_STATUS status = FT_GetDeviceInfoList(&node, out);
             if (node.ID != 0xA5A5A5A5u) *out = 0;  // a node written counts as touched
             return status;
         }},
        {"FT_OpenEx",
         [](uint32_t*, FT_HANDLE* handle) {
             return FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_DESCRIPTION, handle);
         }},
        {"FT_SetFlowControl", [&](uint32_t*, FT_HANDLE*) { return FT_SetFlowControl(some_handle, 0, 0, 0); }},
        {"FT_SetDataCharacteristics",
         [&](uint32_t*, FT_HANDLE*) { return FT_SetDataCharacteristics(some_handle, 8, 0, 0); }},
        {"FT_SetBaudRate", [&](uint32_t*, FT_HANDLE*) { return FT_SetBaudRate(some_handle, 38400); }},
        {"FT_SetLatencyTimer", [&](uint32_t*, FT_HANDLE*) { return FT_SetLatencyTimer(some_handle, 4); }},
        {"FT_SetChars", [&](uint32_t*, FT_HANDLE*) { return FT_SetChars(some_handle, 13, 1, 0, 0); }},
        {"FT_SetBreakOn", [&](uint32_t*, FT_HANDLE*) { return FT_SetBreakOn(some_handle); }},
        {"FT_SetBreakOff", [&](uint32_t*, FT_HANDLE*) { return FT_SetBreakOff(some_handle); }},
        {"FT_GetStatus",
         [&](uint32_t* out, FT_HANDLE*) {
             uint32_t tx = 0xA5A5A5A5u, events = 0xA5A5A5A5u;
             const FT_STATUS status = FT_GetStatus(some_handle, out, &tx, &events);
             if (tx != 0xA5A5A5A5u || events != 0xA5A5A5A5u) *out = 0;
             return status;
         }},
        {"FT_Read",
         [&](uint32_t* out, FT_HANDLE*) {
             char buffer[4] = {'a', 'b', 'c', 'd'};
             const FT_STATUS status = FT_Read(some_handle, buffer, 4, out);
             if (std::memcmp(buffer, "abcd", 4) != 0) *out = 0;
             return status;
         }},
        {"FT_Write",
         [&](uint32_t* out, FT_HANDLE*) {
             char frame[5] = {0x35, 1, 2, 3, 4};
             return FT_Write(some_handle, frame, 5, out);
         }},
        {"FT_GetDeviceInfo",
         [&](uint32_t* out, FT_HANDLE*) {
             uint32_t id = 0xA5A5A5A5u;
             char serial[260] = "untouched", description[260] = "untouched";
             const FT_STATUS status = FT_GetDeviceInfo(some_handle, out, &id, serial, description, nullptr);
             if (id != 0xA5A5A5A5u || std::strcmp(serial, "untouched") != 0 ||
                 std::strcmp(description, "untouched") != 0) {
                 *out = 0;
             }
             return status;
         }},
        {"FT_Close", [&](uint32_t*, FT_HANDLE*) { return FT_Close(some_handle); }},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        uint32_t out = untouched;
        FT_HANDLE handle = reinterpret_cast<FT_HANDLE>(0x5A5A);
        EXPECT_NE(call.run(&out, &handle), FT_OK);
        EXPECT_EQ(out, untouched);
        EXPECT_EQ(handle, reinterpret_cast<FT_HANDLE>(0x5A5A));
    }
}

TEST_F(D2xxLoader, WithoutTheDriverConnectingReportsAnInvalidAdapter) {
    RequireNoDriver();
    // Also after a later retry of the load, and also when an adapter was open.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        StatusClear();
        Adapter = reinterpret_cast<FT_HANDLE>(0x1234);
        EXPECT_EQ(ConnectAdapter(1), 101);
        EXPECT_EQ(Adapter, nullptr);
        const StatusLogState log = StatusSnapshot();
        EXPECT_STREQ(log.lines[0], "Error USB adapter invalid");
        EXPECT_STREQ(log.lines[1], "");
        Sleep(PastRetryPauseMs);
    }
}

TEST_F(D2xxLoader, DriverInTheCurrentFolderOrBesideTheProgramIsNeverLoaded) {
    const std::string folders[] = {CurrentFolder(), ProgramFolder()};
    for (const std::string& folder : folders) {
        const std::string decoy = folder + "\\FTD2XX.dll";
        DeleteFileA((decoy + ".loaded").c_str());
        ASSERT_TRUE(CopyFileA(ProbeDll().c_str(), decoy.c_str(), FALSE)) << decoy;
    }
    const bool system_has_driver = Exists(SystemFolder() + "\\FTD2XX.dll");
    // Two calls a retry pause apart, so that a real load is tried with the decoys in place.
    for (int attempt = 0; attempt < 2; ++attempt) {
        uint32_t count = 0;
        const FT_STATUS status = FT_CreateDeviceInfoList(&count);
        if (!system_has_driver) {
            EXPECT_NE(status, FT_OK);
            EXPECT_EQ(count, 0u);
        }
        Sleep(PastRetryPauseMs);
    }
    const std::string loaded = LoadedDriverPath();
    if (!loaded.empty()) {
        EXPECT_TRUE(SameFolder(Folder(loaded), SystemFolder())) << loaded;
    }
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        const std::string decoy = folder + "\\FTD2XX.dll";
        EXPECT_FALSE(Exists(decoy + ".loaded")) << "the decoy was loaded";
        DeleteFileA(decoy.c_str());
        DeleteFileA((decoy + ".loaded").c_str());
    }
}

TEST_F(D2xxLoader, DriverInstalledWhileRunningIsFoundWithinASecond) {
    if (!OwnsPrefix()) GTEST_SKIP() << "needs a Wine prefix of its own (run through ctest)";
    if (!LoadedDriverPath().empty()) GTEST_SKIP() << "a driver is already loaded";
    const std::string driver = SystemFolder() + "\\FTD2XX.dll";
    ASSERT_FALSE(Exists(driver));

    Sleep(PastRetryPauseMs);
    uint32_t count = 0;
    EXPECT_NE(FT_CreateDeviceInfoList(&count), FT_OK);  // a load is tried now, and fails

    ASSERT_TRUE(CopyFileA(ProbeDll().c_str(), driver.c_str(), FALSE));
    // Straight after a failed try the disk is not searched again.
    EXPECT_NE(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(LoadedDriverPath(), "");

    Sleep(PastRetryPauseMs);
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 7u);
    EXPECT_TRUE(SameFolder(Folder(LoadedDriverPath()), SystemFolder())) << LoadedDriverPath();
    EXPECT_TRUE(Exists(driver + ".loaded"));

    // A call that the driver does not have fails and leaves its output alone.
    FT_HANDLE handle = reinterpret_cast<FT_HANDLE>(0x5A5A);
    EXPECT_NE(FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
    EXPECT_EQ(handle, reinterpret_cast<FT_HANDLE>(0x5A5A));
}
