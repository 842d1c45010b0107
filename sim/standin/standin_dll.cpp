// The stand-in FTD2XX.dll's entry: the exported D2XX calls, each played on
// the simulated world under the world's lock and timed, the world's set-up from the
// scenario at the first call, the report, kept up to date while the program runs
// by a thread of its own and written a last time when the process ends, and the
// holds at which the program waits for a picture to be taken.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/d2xx.h"
#include "sim/device_frames.h"
#include "sim/sim.h"
#include "sim/standin/standin.h"
#include "sim/world.h"

namespace {

constexpr char ScenarioVariable[] = "TAMLIN_SIM_SCENARIO";
constexpr char ReportVariable[] = "TAMLIN_SIM_REPORT";
// How often a report with news that is no milestone is written, in ms; 0: never,
// so that a measurement sees no report written between two milestones.
constexpr char ReportEveryVariable[] = "TAMLIN_SIM_REPORT_EVERY_MS";
// Where the program is held until a picture is taken: NAME:LETTER or
// NAME:LETTER@BLOCK, comma-separated. The program's first write of a request
// frame with the command LETTER (for the image's blocks: for block BLOCK) is held
// back, before any byte of it reaches the line, until the file REPORT.go appears
// (or HoldLimitMs has passed); meanwhile the report says "held NAME". Each hold is
// made once. Held there, the window shows what the program wrote before that
// frame, and the world meanwhile waits with nothing on the line.
constexpr char HoldVariable[] = "TAMLIN_SIM_HOLD";
constexpr char ReleaseSuffix[] = ".go";
constexpr DWORD HoldLimitMs = 60000;
constexpr DWORD HoldPollMs = 10;
constexpr size_t CommandOffset = 2;
constexpr size_t AddressOffset = 5;  // a block's address, 3 bytes, low byte first
constexpr uint32_t BlockBytes = 160;
constexpr char DefaultScenario[] = "bridged";
constexpr size_t StandinRecordLimit = 200000;
constexpr char DefaultReportFile[] = "tamlin-sim-report.txt";
constexpr uint64_t DefaultReportEveryMs = 500;
constexpr uint64_t UsPerS = 1000000;

std::mutex WorldLock;
bool WorldReady = false;
standin::Scenario TheScenario;
standin::ReportFacts Facts;
std::string ReportPath;
uint64_t LastReportNs = 0;  // when the report was last made, written or not
std::string LastWritten;    // what the last report handed over said (ReportContent)
std::atomic<bool> WriteFailed{false};  // a report could not be written
bool Completed = false;
std::string Marks, LastMarks;  // the milestones after this call and the one before
uint64_t ReportEveryNs = DefaultReportEveryMs * sim::NsPerMs;  // 0: milestones only
struct Hold {
    std::string name;
    uint8_t command;
    long block;  // -1: any frame with the command
    bool done;
};
std::vector<Hold> Holds;
standin::WaitNotice WaitNews;
// The performance counter's ticks spent inside the exports, and its rate.
uint64_t InsideTicks = 0;
uint64_t TicksPerS = 1;

std::string FullPath(const char* path) {
    char full[MAX_PATH];
    const DWORD n = GetFullPathNameA(path, sizeof full, full, nullptr);
    return n > 0 && n < sizeof full ? std::string(full, n) : std::string(path);
}

// Makes the report and writes it when it says something that the file does not
// say yet, or always when asked to (the first and the last). Writing a file costs
// Wine far more than making the report, and an idle world has nothing new to say.
// A call hands the report over to the stand-in's own thread, which writes it; only
// the last one, when the process ends and that thread is gone, is written here.
// Writing a file takes several requests of Wine's server: when the server or the
// disk is slow, a write inside the program's call was time of the program's: a
// reply looked late to it, and it sent the frame again (the e2e runs, their Wine
// server stopped for a few hundred milliseconds now and then, sent frames again
// in most runs and failed a frame's five attempts in some).
enum class Write { HandedOver, Here };
void HandOver(std::string text);
void WriteNow(const std::string& text) {
    if (!standin::WriteReportFile(ReportPath.c_str(), text)) WriteFailed = true;
}
void Report(const char* status, bool always, Write write = Write::HandedOver) {
    Facts.inside_us = InsideTicks / TicksPerS * UsPerS + InsideTicks % TicksPerS * UsPerS / TicksPerS;
    std::string text = standin::FormatReport(TheScenario, Facts, status);
    LastReportNs = sim::NowNs();
    std::string content = standin::ReportContent(text);
    // A report that could not be written is made and handed over again at the
    // next chance.
    const bool failed = WriteFailed.exchange(false);
    if (!always && !failed && content == LastWritten) return;
    LastWritten = std::move(content);
    if (write == Write::Here) {
        WriteNow(text);
    } else {
        HandOver(std::move(text));
    }
}

// The report's thread: writes the newest report handed over, once. The two sides
// meet at a flag of their own and the thread looks every ReportPollMs: a lock or
// an event of Windows would take a request of Wine's server at every handover,
// and the call would wait for the server all the same.
constexpr DWORD ReportPollMs = 10;
struct ReportQueue {
    std::atomic_flag busy = ATOMIC_FLAG_INIT;  // held while the text is taken or put
    std::string text;
    bool waiting = false;
    bool started = false;  // only the calls, under the world's lock, read and set it
};
ReportQueue Queue;

void TakeFlag(std::atomic_flag& flag) {
    while (flag.test_and_set(std::memory_order_acquire)) {
    }
}

DWORD WINAPI WriteReports(void*) {
    for (;;) {
        Sleep(ReportPollMs);
        std::string text;
        TakeFlag(Queue.busy);
        const bool waiting = Queue.waiting;
        if (waiting) text.swap(Queue.text);
        Queue.waiting = false;
        Queue.busy.clear(std::memory_order_release);
        if (waiting) WriteNow(text);
    }
}

void HandOver(std::string text) {
    if (!Queue.started) {
        // The thread keeps the DLL loaded while it runs: it takes a reference of
        // its own, which it never gives back.
        HMODULE self = nullptr;
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&WriteReports), &self);
        HANDLE thread = CreateThread(nullptr, 0, WriteReports, nullptr, 0, nullptr);
        if (thread == nullptr) {
            // No thread to be had: written here, as before.
            WriteNow(text);
            return;
        }
        CloseHandle(thread);
        Queue.started = true;
    }
    TakeFlag(Queue.busy);
    Queue.text.swap(text);
    Queue.waiting = true;
    Queue.busy.clear(std::memory_order_release);
}

// The holds of TAMLIN_SIM_HOLD; one it cannot read is a scenario error.
void ReadHolds(const char* text) {
    std::string rest = text ? text : "";
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string item = rest.substr(0, comma);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        const size_t colon = item.find(':');
        const size_t at = item.find('@');
        Hold hold{item.substr(0, colon), 0, -1, false};
        const bool letter = colon != std::string::npos && colon + 1 < item.size() &&
                            (at == std::string::npos ? item.size() == colon + 2 : at == colon + 2);
        char* end = nullptr;
        if (letter) hold.command = uint8_t(item[colon + 1]);
        if (letter && at != std::string::npos) hold.block = std::strtol(item.c_str() + at + 1, &end, 10);
        if (!letter || hold.name.empty() || (end && (*end != '\0' || hold.block < 0))) {
            TheScenario.error = std::string(HoldVariable) + ": cannot read \"" + item + "\"";
            return;
        }
        Holds.push_back(hold);
    }
}

// A call of the program that waits long or for good: the report says so at once.
void NoteLongWait(const sim::CallWait& wait) {
    if (standin::NoteWait(wait, WaitNews, Facts)) Report("running", true);
}

// The world begins at the program's first call, so that the scenario's times
// count from about when the program started looking for its adapter.
void EnsureWorld() {
    if (WorldReady) return;
    WorldReady = true;
    const char* report = std::getenv(ReportVariable);
    ReportPath = FullPath(report && *report ? report : DefaultReportFile);
    const char* every = std::getenv(ReportEveryVariable);
    if (every && *every) ReportEveryNs = std::strtoull(every, nullptr, 10) * sim::NsPerMs;
    sim::Reset();
    sim::UseRealClock();
    sim::OnCallWait(NoteLongWait);
    // Enough for hours of a bench's work; a program left probing all day stays small.
    sim::SetRecordLimit(StandinRecordLimit);
    const char* name_or_path = std::getenv(ScenarioVariable);
    standin::LoadScenario(name_or_path && *name_or_path ? name_or_path : DefaultScenario, TheScenario);
    ReadHolds(std::getenv(HoldVariable));
    DeleteFileA((ReportPath + ReleaseSuffix).c_str());
    Report("running", true);
}

// What a watcher of the report waits for: a device reached for the first time,
// its first block and its last one (a programming pass begins and ends), activated,
// or plugged or unplugged. Taken as the call just left the world: the
// call has caught the world up to now, and every further reading of the real clock
// costs Wine a system call (events due since then are seen at the next call).
void Milestones(std::string& marks) {
    marks.clear();
    for (const standin::ScenarioDevice& d : TheScenario.devices) {
        const sim::DeviceView& view = sim::DeviceAsPlayed(d.id);
        marks += char('0' + (view.stats.frames > 0));
        marks += char('0' + (view.stats.by_command[uint8_t('W')] > 0));
        marks += char('0' + (view.stats.by_command[uint8_t('V')] > 0));
        marks += char('0' + view.stats.activations % 10);
        marks += char('0' + int(view.state));
    }
}

// The adapter's successful opens for the report, and when the first one was:
// right after the call that made it, as the world then stands.
void NoteOpens() {
    const uint32_t opens = sim::Adapter().opens;
    if (opens == Facts.opens) return;
    if (Facts.opens == 0) Facts.first_open_us = sim::NowUs();
    Facts.opens = opens;
}

// After every call: a fresh report at once when a milestone is passed, and every
// half second for whoever watches the progress. The program makes thousands of
// calls a second, so this path reads no clock and allocates nothing.
void AfterCall() {
    NoteOpens();
    Milestones(Marks);
    const bool milestone = Marks != LastMarks;
    Marks.swap(LastMarks);
    if (!Completed && TheScenario.complete_after_removal >= 0) {
        const int id = TheScenario.devices[size_t(TheScenario.complete_after_removal)].id;
        const sim::DeviceView& view = sim::DeviceAsPlayed(id);
        Completed = view.stats.activations > 0 && view.state == sim::BootState::Off;
    }
    const bool due = ReportEveryNs != 0 && sim::NowNs() - LastReportNs >= ReportEveryNs;
    if (milestone || due) Report(Completed ? "complete" : "running", false);
}

uint64_t Ticks() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return uint64_t(now.QuadPart);
}

// Each export from its entry to its return, the report it may make included, is
// time of the stand-in's and not of the program's; the report's thread writes it.
template <typename Call>
FT_STATUS Locked(Call call) {
    const uint64_t entered = Ticks();
    std::lock_guard<std::mutex> hold(WorldLock);
    EnsureWorld();
    const FT_STATUS status = call();
    AfterCall();
    ++Facts.calls;
    InsideTicks += Ticks() - entered;
    return status;
}

// The hold that a write of these bytes makes, if any is still to be made.
Hold* HoldFor(const uint8_t* bytes, uint32_t count) {
    if (count <= CommandOffset || bytes[0] != sim::DeviceRequestStart) return nullptr;
    for (Hold& hold : Holds) {
        if (hold.done || bytes[CommandOffset] != hold.command) continue;
        if (hold.block >= 0) {
            if (count < AddressOffset + 3) continue;
            const uint32_t address = bytes[AddressOffset] | bytes[AddressOffset + 1] << 8 | bytes[AddressOffset + 2] << 16;
            if (address != uint32_t(hold.block) * BlockBytes) continue;
        }
        return &hold;
    }
    return nullptr;
}

// Before a write reaches the world: held there until the picture is taken. The
// world's lock is not kept meanwhile; only the program's worker makes calls, and
// it is the one held.
void HoldBeforeWrite(const void* buffer, uint32_t count) {
    std::string release;
    {
        std::lock_guard<std::mutex> hold(WorldLock);
        EnsureWorld();
        Hold* h = HoldFor(static_cast<const uint8_t*>(buffer), count);
        if (!h) return;
        h->done = true;
        // A release left from an earlier hold must not end this one.
        release = ReportPath + ReleaseSuffix;
        DeleteFileA(release.c_str());
        Facts.held = h->name;
        Report("running", true);
    }
    const DWORD t0 = GetTickCount();
    while (GetFileAttributesA(release.c_str()) == INVALID_FILE_ATTRIBUTES && GetTickCount() - t0 < HoldLimitMs) {
        Sleep(HoldPollMs);
    }
    // The driver may still hold the file open for a moment.
    while (!DeleteFileA(release.c_str()) && GetFileAttributesA(release.c_str()) != INVALID_FILE_ATTRIBUTES &&
           GetTickCount() - t0 < HoldLimitMs) {
        Sleep(HoldPollMs);
    }
    std::lock_guard<std::mutex> hold(WorldLock);
    Facts.held.clear();
    Report("running", true);
}

// Only a write can be held; every other call passes at once.
template <typename... Arguments>
void BeforeCall(const char*, Arguments...) {}
void BeforeCall(const char* name, FT_HANDLE, void* buffer, uint32_t count, uint32_t*) {
    if (std::strcmp(name, "Write") == 0) HoldBeforeWrite(buffer, count);
}

// Moves the open file over path, replacing what is there. Renaming through the
// handle costs Wine about half the CPU time of MoveFileEx, which opens the file
// once more by its name.
bool RenameOver(HANDLE file, const char* path) {
    wchar_t wide[MAX_PATH];
    const int n = MultiByteToWideChar(CP_ACP, 0, path, -1, wide, MAX_PATH);
    if (n <= 1) return false;
    const size_t name_bytes = size_t(n - 1) * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    FILE_RENAME_INFO* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = DWORD(name_bytes);
    std::memcpy(info->FileName, wide, name_bytes);
    return SetFileInformationByHandle(file, FileRenameInfo, info, DWORD(buffer.size())) != 0;
}

}  // namespace

namespace standin {

bool WriteReportFile(const char* path, const std::string& text) {
    // Written beside the report and moved over it, so that a reader never sees
    // half a report. A reader that holds the old one open can make the move
    // fail; the report is then written in place.
    const std::string fresh = std::string(path) + ".new";
    HANDLE file = CreateFileA(fresh.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        const bool ok = WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr) && written == text.size();
        const bool moved = ok && RenameOver(file, path);
        CloseHandle(file);
        if (moved || (ok && MoveFileExA(fresh.c_str(), path, MOVEFILE_REPLACE_EXISTING))) return true;
        DeleteFileA(fresh.c_str());
    }
    file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == text.size();
}

}  // namespace standin

// The exports, one per call of adapter/d2xx_calls.h: a hold for a write, then the
// simulator's call under the world's lock. The module-definition file made from
// the same list at build time exports them by name.
#define TAMLIN_STANDIN_ARGUMENTS(...) __VA_ARGS__
#define TAMLIN_STANDIN_EXPORT(ret, name, params, args)             \
    ret FT_CALL FT_##name params {                                 \
        BeforeCall(#name, TAMLIN_STANDIN_ARGUMENTS args);         \
        return Locked([&] { return sim::FT_##name args; });        \
    }
TAMLIN_D2XX_CALLS(TAMLIN_STANDIN_EXPORT)
#undef TAMLIN_STANDIN_EXPORT
#undef TAMLIN_STANDIN_ARGUMENTS

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        LARGE_INTEGER rate;
        if (QueryPerformanceFrequency(&rate) && rate.QuadPart > 0) TicksPerS = uint64_t(rate.QuadPart);
    } else if (reason == DLL_PROCESS_DETACH) {
        // At process exit every other thread is already gone, the worker perhaps
        // in the middle of a call with the lock held: then the report is written
        // without it, from the state that call left.
        const bool locked = WorldLock.try_lock();
        EnsureWorld();
        Report("exit", true, Write::Here);
        if (locked) WorldLock.unlock();
    }
    return TRUE;
}
