// What the host seam was asked for during a run: message boxes and their answers,
// posted commands, repaint requests, sleeps (and, when asked, each sleep's
// times) and COM port touches, and the one COM port whose open takes a while.
#include <atomic>
#include <deque>

#include "host/host.h"
#include "sim/world.h"

namespace sim {

namespace {

std::vector<std::string> ComTouches;
std::string SlowPort;  // the COM port whose open takes SlowPortMs; empty: none
uint32_t SlowPortMs = 0;
std::vector<BoxRecord> BoxLog;
std::deque<int> BoxScript;
std::vector<unsigned> Posted;
std::atomic<uint32_t> Repaints{0};  // the GUI thread asks too
uint32_t Slept = 0;
bool KeepingSleeps = false;
std::vector<SleepRecord> SleepLog;
size_t RecordLimit = 0;  // 0: keep everything

}  // namespace

void SetRecordLimit(size_t entries) { RecordLimit = entries; }
bool MayRecord(size_t entries_so_far) { return RecordLimit == 0 || entries_so_far < RecordLimit; }

void ResetRecordings() {
    ComTouches.clear();
    SlowPort.clear();
    SlowPortMs = 0;
    BoxLog.clear();
    BoxScript.clear();
    Posted.clear();
    Repaints = 0;
    Slept = 0;
    KeepingSleeps = false;
    SleepLog.clear();
}

uint32_t RecordComPortTouch(const char* name) {
    ComTouches.push_back(name ? name : "");
    return ComTouches.back() == SlowPort ? SlowPortMs : 0;
}

void SlowComPort(const std::string& name, uint32_t ms) {
    SlowPort = name;
    SlowPortMs = ms;
}

int RecordMessageBox(const char* text, const char* caption, unsigned style) {
    int answer;
    if (!BoxScript.empty()) {
        answer = BoxScript.front();
        BoxScript.pop_front();
    } else {
        answer = (style & 0x0F) == HostBoxYesNo ? HostAnswerNo : HostAnswerOk;
    }
    BoxLog.push_back(BoxRecord{text ? text : "", caption ? caption : "", style, answer, NowNs() / NsPerUs});
    return answer;
}

void RecordPostedCommand(unsigned command) { Posted.push_back(command); }
void RecordRepaintRequest() { Repaints.fetch_add(1, std::memory_order_relaxed); }
void RecordSleep(uint32_t ms, uint64_t from_ns) {
    Slept += ms;
    if (KeepingSleeps && MayRecord(SleepLog.size()))
        SleepLog.push_back(SleepRecord{from_ns / NsPerUs, NowNs() / NsPerUs, ms});
}

const std::vector<std::string>& ComPortTouches() { return ComTouches; }
void ScriptBoxAnswers(const std::vector<int>& answers) { BoxScript.assign(answers.begin(), answers.end()); }
const std::vector<BoxRecord>& Boxes() { return BoxLog; }
const std::vector<unsigned>& PostedCommands() { return Posted; }
uint32_t RepaintRequests() { return Repaints.load(std::memory_order_relaxed); }
uint32_t SleptMs() { return Slept; }
void KeepSleeps(bool on) { KeepingSleeps = on; }
const std::vector<SleepRecord>& Sleeps() { return SleepLog; }

void AppendRecordingsState(Bytes& out) {
    AppendValue(out, uint64_t(BoxScript.size()));
    for (int answer : BoxScript) AppendValue(out, answer);
    AppendValue(out, uint64_t(RecordLimit));
    // The slow COM port makes the next sweeps as long.
    AppendValue(out, uint64_t(SlowPort.size()));
    out.insert(out.end(), SlowPort.begin(), SlowPort.end());
    AppendValue(out, SlowPortMs);
}

}  // namespace sim
