// The stand-in FTD2XX.dll: the simulated world behind the D2XX exports, on
// the real clock, set up from a scenario at the first call and reported on to a
// file, which is rewritten when it has news (at once for a milestone, else at most
// every half second, or never between milestones when TAMLIN_SIM_REPORT_EVERY_MS
// is 0). Its calls come from the program's worker thread, one at a time under the
// world's lock; the report is also written once more at process detach. It counts
// the time spent inside its own exports, so that a measurement of the program's
// CPU time can take the simulator's part out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace standin {

// A device of the scenario, by the name that the scenario file and the report use.
struct ScenarioDevice {
    std::string name;
    int id = -1;  // the simulator's device id
    // What its flash held at the start, and the application of the built-in image
    // of its model; kept so that each report only compares.
    std::vector<uint8_t> initial_flash;
    std::vector<uint8_t> image_application;
    // Plugged in by the timeline after the start (at a time, or after another
    // device's removal) rather than connected from the start.
    bool plugged_later = false;
    uint16_t start_s_version = 0;  // the firmware version it had at the start
    std::string behind;            // the device connected behind its bridge, or empty
};

struct Scenario {
    std::string name;  // a built-in's name, or the file's path
    std::vector<ScenarioDevice> devices;
    int complete_after_removal = -1;  // index into devices, or -1
    std::string error;                // empty: the whole scenario was understood
};

// A built-in scenario of sim/standin/scenarios.txt: its name, what the program
// meets and how a run ends, as the list describes them, and its text.
struct BuiltInScenario {
    std::string name;
    std::string meets;
    std::string ends;
    std::string text;
};

// The built-in scenarios in the list's order, and their names as one line
// ("bridged, direct, ..."), for messages.
const std::vector<BuiltInScenario>& BuiltInScenarios();
std::string BuiltInScenarioNames();

// Builds the world of a scenario, given a built-in scenario's name or else the
// path of a scenario file. The world must have just been reset. On an error the
// world keeps what the lines before it made, and scenario.error says what it was.
void LoadScenario(const char* name_or_path, Scenario& scenario);

// The same for scenario text at hand (what a built-in holds or a file contains).
void LoadScenarioText(const std::string& text, Scenario& scenario);

// What the report records besides the devices themselves.
struct ReportFacts {
    uint64_t first_open_us = 0;  // when FT_OpenEx first succeeded; 0: never
    uint32_t opens = 0;          // successful FT_OpenEx calls
    uint64_t calls = 0;          // exported calls so far
    uint64_t inside_us = 0;      // the time spent inside the exports so far
    std::string held;            // the hold the program waits at, or empty
    // A D2XX call of the program that waited far longer than any of the design's
    // limits, or for what can never come, as sim::DescribeWait tells it; empty: none.
    std::string long_wait;
};

// The program's reads ask only for what the queue holds, so none of them waits;
// one that waits this long, far past the design's longest limit (4000 ms for the
// last block's reply), or for bytes that can never come, is why a run hangs.
constexpr uint64_t LongWaitMs = 10000;

// What the report last told of the call that waits now.
struct WaitNotice {
    uint64_t seen_ms = 0;  // how long it had waited at its last notice
    int64_t told_ms = -1;  // how long it had waited when the report last told; -1: not yet
};

// A notice of a waiting call (sim::OnCallWait): sets facts.long_wait and returns
// true, for the report to be written at once, when the wait has lasted LongWaitMs
// or can never end, and then again every LongWaitMs.
bool NoteWait(const sim::CallWait& wait, WaitNotice& notice, ReportFacts& facts);

// The report as text: one header block (with "standin calls=N inside_us=N", the
// exported calls and the time spent inside them so far, "held NAME" while the
// program waits at a hold, and "wait CALL asked for ..." once a call of the
// program has waited long or for good), then one line per device
// of the form "device NAME key=value ...". status says why it was written (running,
// complete, exit). Of a device's repeated request frames, designed_repeats are the
// bridge request sent again to a device with nothing behind it (unanswered by
// design), retries the repeats after a reply that was lost, damaged or late.
// pending=1 marks a device that the timeline plugs in later and that the program
// has not reached yet: what is left for the technician to update. last is the
// command letter of the last frame the device received ("-": none yet), run how
// many of the same frame came in a row at the end (2: sent once more), and behind
// the device connected behind its bridge ("-": none), for whoever narrates a run.
std::string FormatReport(const Scenario& scenario, const ReportFacts& facts, const char* status);

// The report's text without its elapsed_ms and standin lines, which move on with
// every call: what tells whether a new report says anything that the last one
// written did not.
std::string ReportContent(const std::string& report);

// Writes text to path as a whole: readers see the old or the new report, never
// half of one. Returns true when written.
bool WriteReportFile(const char* path, const std::string& text);

}  // namespace standin
