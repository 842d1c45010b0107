// The run-time loader of FTD2XX.dll: without a driver every call fails and does
// nothing, a FTD2XX.dll in the current folder or beside the program is never
// loaded, and a driver installed into the system directory while the program
// runs is picked up within about a second. And the DLLs of the program on an older
// Windows, played by this program's own system calls (older_windows.h): on
// Windows 7 without its loader update each comes from the system directory all
// the same; and the timer resolution given back only when it was raised.
//
// The tests that put a driver into the system directory run only in a Wine
// prefix of their own, which ctest makes and announces with
// TAMLIN_LOADER_OWNS_PREFIX=1; elsewhere they are skipped. Each runs in a
// process of its own: a DLL once loaded stays loaded.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "adapter/adapter.h"
#include "adapter/d2xx.h"
#include "app/status_log.h"
#include "host/system_dll_win32.h"
#include "host/timer_resolution_win32.h"
#include "older_windows.h"
#include "tests/core/messages.h"

namespace {

// The loader looks for a missing driver again at most once a second.
constexpr DWORD LoadRetryPauseMs = 1000;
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

// The folder that this program's system DLLs come from, which is where the
// driver must be loaded from and where the tests put one: the system directory,
// or for a 32-bit program on 64-bit Windows the 32-bit system directory
// (syswow64) that Windows redirects its system directory to. GetSystemDirectory
// names the 64-bit one there, and a DLL loaded from the right place shows the
// 32-bit folder in its path.
std::string SystemFolder() {
    char path[MAX_PATH] = "";
    BOOL wow64 = FALSE;
    if (IsWow64Process(GetCurrentProcess(), &wow64) && wow64 && GetSystemWow64DirectoryA(path, MAX_PATH) > 0) {
        return path;
    }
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

// Whether two paths name the one file, as this program sees them. A module's
// path need not name the folder it came from: under Wine a 32-bit program on
// 64-bit Windows sees a DLL of the 32-bit system directory under the name of the
// system directory, which Windows redirects there.
bool SameFile(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION info[2] = {};
    const std::string* paths[] = {&a, &b};
    for (int n = 0; n < 2; ++n) {
        HANDLE file = CreateFileA(paths[n]->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        const BOOL read = GetFileInformationByHandle(file, &info[n]);
        CloseHandle(file);
        if (!read) return false;
    }
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
}

// Makes a call of the list with arguments that show whether it wrote anything:
// each pointer points into a block of its own filled with a marker byte (the
// handle too, which no call may write through either), each number is 0.
class MarkedArguments {
public:
    MarkedArguments() { std::memset(blocks_, Marker, sizeof blocks_); }

    template <typename... Params>
    FT_STATUS Make(FT_STATUS(FT_CALL* call)(Params...)) {
        static_assert(sizeof...(Params) <= BlockCount, "more arguments than marked blocks");
        return call(Argument<Params>()...);
    }

    bool Untouched() const {
        for (const auto& block : blocks_) {
            for (unsigned char byte : block) {
                if (byte != Marker) return false;
            }
        }
        return true;
    }

private:
    static constexpr unsigned char Marker = 0xA5;
    static constexpr size_t BlockCount = 8;
    static constexpr size_t BlockBytes = 512;  // more than any output of a call holds

    template <typename T>
    T Argument() {
        if constexpr (std::is_pointer_v<T>) {
            return reinterpret_cast<T>(blocks_[used_++]);
        } else {
            return T{};
        }
    }

    alignas(8) unsigned char blocks_[BlockCount][BlockBytes];
    size_t used_ = 0;
};

// Every call of the list (adapter/d2xx_calls.h), by the name the loader must
// resolve it by.
struct ListedCall {
    const char* name;
    FT_STATUS (*make)(MarkedArguments&);
};
#define TAMLIN_LISTED_CALL(ret, name, params, args) \
    {"FT_" #name, [](MarkedArguments& arguments) { return arguments.Make(&FT_##name); }},
const ListedCall ListedCalls[] = {TAMLIN_D2XX_CALLS(TAMLIN_LISTED_CALL)};
#undef TAMLIN_LISTED_CALL

void ExpectFailsAndTouchesNothing(const ListedCall& call) {
    SCOPED_TRACE(call.name);
    MarkedArguments arguments;
    EXPECT_NE(call.make(arguments), FT_OK);
    EXPECT_TRUE(arguments.Untouched());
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
    for (const ListedCall& call : ListedCalls) {
        ExpectFailsAndTouchesNothing(call);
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
        EXPECT_STREQ(log.lines[0], msg::AdapterInvalid);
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
        EXPECT_TRUE(SameFile(loaded, SystemFolder() + "\\FTD2XX.dll")) << loaded;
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
    const DWORD tried_at = GetTickCount();
    EXPECT_NE(FT_CreateDeviceInfoList(&count), FT_OK);  // a load is tried now, and fails

    ASSERT_TRUE(CopyFileA(ProbeDll().c_str(), driver.c_str(), FALSE));
    // Straight after a failed try the disk is not searched again. On a busy
    // machine the copy may outlast the pause, and then the loader may rightly
    // find the driver: the call is judged only when it came within the pause.
    const FT_STATUS again = FT_CreateDeviceInfoList(&count);
    const DWORD elapsed = GetTickCount() - tried_at;
    if (elapsed < LoadRetryPauseMs) {
        EXPECT_NE(again, FT_OK);
        EXPECT_EQ(LoadedDriverPath(), "");
    } else {
        std::printf("the second call came %lu ms after the failed try, past the pause: not judged\n",
                    static_cast<unsigned long>(elapsed));
    }

    Sleep(PastRetryPauseMs);
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 7u);
    EXPECT_TRUE(SameFile(LoadedDriverPath(), driver)) << LoadedDriverPath() << " is not " << driver;
    EXPECT_TRUE(Exists(driver + ".loaded"));

    // Every call is looked up by its own name: those that the driver does not
    // have fail and leave their outputs alone.
    for (const ListedCall& call : ListedCalls) {
        if (std::strcmp(call.name, "FT_CreateDeviceInfoList") == 0) continue;
        ExpectFailsAndTouchesNothing(call);
    }
}

namespace {

std::string ModulePath(HMODULE module) {
    char path[MAX_PATH] = "";
    if (module != nullptr) GetModuleFileNameA(module, path, MAX_PATH);
    return path;
}

bool Refused(const char* name) {
    for (const older_windows::LoadCall& load : older_windows::Loads) {
        if (load.refused && lstrcmpiA(load.name.c_str(), name) == 0) return true;
    }
    return false;
}

}  // namespace

// Windows 7 without its loader update refuses LOAD_LIBRARY_SEARCH_SYSTEM32 and
// lacks SetDefaultDllDirectories: the DLL search is then restricted with an empty
// DLL directory, which takes the current folder out of it, and FTD2XX.dll and
// winmm.dll come from the system directory by their full paths, never from
// decoys beside the program or in the current folder. (Wine keeps the current
// folder in the search after SetDllDirectoryA(""), unlike Windows: there the
// call is what the test can see. Wine itself grants the newer flags, also when
// it reports Windows 7, as Windows 7 with the update does.)
TEST_F(D2xxLoader, OnWindows7WithoutItsLoaderUpdateEachDllComesFromTheSystemDirectory) {
    if (!OwnsPrefix()) GTEST_SKIP() << "needs a Wine prefix of its own (run through ctest)";
    RequireNoDriver();
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExA(&version);
    std::printf("Windows %lu.%lu build %lu, as Wine reports it\n", version.dwMajorVersion, version.dwMinorVersion,
                version.dwBuildNumber);
    ASSERT_EQ(GetModuleHandleA("winmm.dll"), nullptr) << "winmm.dll is loaded already: where from is not the program's";
    const std::string driver = SystemFolder() + "\\FTD2XX.dll";
    ASSERT_TRUE(CopyFileA(ProbeDll().c_str(), driver.c_str(), FALSE));
    const char* const names[] = {"FTD2XX.dll", "winmm.dll"};
    const std::string folders[] = {CurrentFolder(), ProgramFolder()};
    for (const std::string& folder : folders) {
        for (const char* name : names) {
            const std::string decoy = folder + "\\" + name;
            DeleteFileA((decoy + ".loaded").c_str());
            ASSERT_TRUE(CopyFileA(ProbeDll().c_str(), decoy.c_str(), FALSE)) << decoy;
        }
    }

    older_windows::Windows7WithoutLoaderUpdate = true;
    RestrictDllSearch();
    RaiseTimerResolution();
    uint32_t count = 0;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 7u) << "the driver in the system directory answers";
    RestoreTimerResolution();
    older_windows::Windows7WithoutLoaderUpdate = false;

    EXPECT_EQ(older_windows::DllDirectories, std::vector<std::string>{""})
        << "the current folder taken out of the DLL search, once";
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Refused(name)) << "Windows 7 was not played: no load of it was refused";
        const std::string loaded = ModulePath(GetModuleHandleA(name));
        EXPECT_TRUE(SameFile(loaded, SystemFolder() + "\\" + name)) << "loaded: " << loaded;
        for (const std::string& folder : folders) {
            const std::string decoy = folder + "\\" + name;
            EXPECT_FALSE(Exists(decoy + ".loaded")) << "the decoy " << decoy << " was loaded";
            DeleteFileA(decoy.c_str());
            DeleteFileA((decoy + ".loaded").c_str());
        }
    }
}

// The resolution is given back at the end only when it was raised, and once; the
// request to keep it while the window cannot be seen follows a granted raise
// only, and is not made where Windows lacks the call (Windows 7).
TEST(HostTimerResolution, GivenBackOnlyWhenRaisedAndKeptWhenHiddenOnlyAfterAGrantedRaise) {
    struct Case {
        const char* name;
        bool windows7;
        UINT begin_answer;  // 0: granted; 97, TIMERR_NOCANDO: refused
        std::vector<std::string> at_start, at_exit;
    };
    const Case cases[] = {
        {"granted", false, 0, {"timeBeginPeriod 1", "SetProcessInformation"}, {"timeEndPeriod 1"}},
        {"refused", false, 97, {"timeBeginPeriod 1"}, {}},
        {"granted on Windows 7, which has no SetProcessInformation", true, 0, {"timeBeginPeriod 1"},
         {"timeEndPeriod 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        older_windows::Windows7WithoutLoaderUpdate = c.windows7;
        older_windows::RecordTimer = true;
        older_windows::BeginAnswer = c.begin_answer;
        older_windows::TimerCalls.clear();
        RaiseTimerResolution();
        EXPECT_EQ(older_windows::TimerCalls, c.at_start);
        older_windows::TimerCalls.clear();
        RestoreTimerResolution();
        RestoreTimerResolution();  // a second way out gives back nothing more
        EXPECT_EQ(older_windows::TimerCalls, c.at_exit);
        older_windows::RecordTimer = false;
        older_windows::Windows7WithoutLoaderUpdate = false;
    }
}
