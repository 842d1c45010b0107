// The stand-in's scenarios: the text format, its reader and the built-in ones.
//
// A scenario is plain text, one statement per line; '#' starts a comment, blank
// lines are ignored. Times are milliseconds from the program's first D2XX call;
// numbers are C literals (16, 0x06F1). Statements:
//
//   adapter plugged                        the adapter is in from the start
//   adapter at MS                          it is plugged in at MS
//   adapter unplug at MS                   it is pulled out at MS
//   device NAME [hw_id=N] [b_code=N] [s_version=N] [num_a=N] [num_b=N] [erased] [installed] [silent]
//                                          a device (not connected yet); its
//                                          flash holds an application of its own
//                                          (not the built-in image's) unless
//                                          erased, or installed: the built-in
//                                          image's (give it the image's
//                                          s_version too); silent answers nothing.
//                                          Defaults: b_code 0x0204, s_version
//                                          0x0130, num_a 16, num_b 32
//   connect NAME [at MS]                   onto the line (power-on), at the start
//                                          or at MS
//   connect NAME behind UPSTREAM           behind UPSTREAM's bridge
//   unplug NAME at MS
//   unplug NAME after-activation MS        MS after each activation of NAME
//   plug NAME after-removal OTHER MS       MS after OTHER was unplugged, where
//                                          OTHER was
//   echo off                               the line does not echo
//   ftdi KIND...                           the PC's FTDI devices in the order the
//                                          library lists them: adapter (the one
//                                          the line hangs on), second-adapter,
//                                          other, dual (two nodes), held (held
//                                          open by another program); the adapter
//                                          is last when left out
//   lose reply LETTER TIMES                the replies to the first TIMES requests
//                                          with command LETTER (B, I, S, ...) are
//                                          lost on the line: the device carries the
//                                          request out, the adapter never gets its
//                                          answer (a later such statement
//                                          replaces an earlier one)
//   fail CALL FIRST [TIMES]                calls FIRST.. of CALL (FT_Write, ...,
//                                          counted from 0) fail; TIMES -1: for good
//   complete after-removal NAME            the report is written as complete as
//                                          soon as NAME, once activated, is unplugged
//
// TAMLIN_SIM_SCENARIO names a built-in scenario or a scenario file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "sim/device_frames.h"
#include "sim/sim.h"
#include "sim/standin/standin.h"

namespace standin {

namespace {

// The built-in scenarios, sim/standin/scenarios.txt as it is, embedded by the
// build.
constexpr char BuiltInList[] =
#include "embedded/standin_scenarios.inc"
    ;

constexpr char ScenarioWord[] = "scenario ";
constexpr char MeetsWord[] = "meets ";
constexpr char EndsWord[] = "ends ";
constexpr char RetriesWord[] = "retries ";
constexpr char LastsWord[] = "lasts ";

bool StartsWith(const std::string& line, const char* word) { return line.compare(0, std::strlen(word), word) == 0; }

// The list's blocks: each from its "scenario" line to the next; its "meets" and
// "ends" lines describe it, its "retries" and "lasts" lines are the end-to-end
// runner's, and every other line is the scenario's own text.
std::vector<BuiltInScenario> ReadBuiltIns() {
    std::vector<BuiltInScenario> all;
    std::istringstream lines(BuiltInList);
    for (std::string line; std::getline(lines, line);) {
        if (StartsWith(line, ScenarioWord)) {
            all.push_back(BuiltInScenario{line.substr(std::strlen(ScenarioWord)), "", "", ""});
        } else if (all.empty()) {
            continue;  // the list's own comments
        } else if (StartsWith(line, MeetsWord)) {
            all.back().meets = line.substr(std::strlen(MeetsWord));
        } else if (StartsWith(line, EndsWord)) {
            all.back().ends = line.substr(std::strlen(EndsWord));
        } else if (StartsWith(line, RetriesWord) || StartsWith(line, LastsWord)) {
            continue;
        } else {
            all.back().text += line + "\n";
        }
    }
    return all;
}

constexpr uint16_t DefaultBCode = 0x0204;
constexpr uint16_t DefaultSVersion = 0x0130;
constexpr uint16_t DefaultNumA = 16;
constexpr uint16_t DefaultNumB = 32;
constexpr uint64_t UsPerMs = 1000;

bool ParseNumber(const std::string& text, unsigned long max, unsigned long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 0);
    return *end == '\0' && value <= max && text[0] != '-';
}

bool ParseSigned(const std::string& text, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 0);
    return *end == '\0';
}

using Words = std::vector<std::string>;

// Each statement reader returns false with error set when the line is wrong.
bool Error(std::string& error, const std::string& what) {
    error = what;
    return false;
}

bool Ms(const std::string& text, uint64_t& us, std::string& error) {
    unsigned long ms = 0;
    if (!ParseNumber(text, 0xFFFFFFFFul, ms)) return Error(error, "bad time \"" + text + "\"");
    us = uint64_t(ms) * UsPerMs;
    return true;
}

// Where the device called name is among those declared so far, or -1.
int DeviceIndex(const Scenario& scenario, const std::string& name) {
    for (size_t i = 0; i < scenario.devices.size(); ++i) {
        if (scenario.devices[i].name == name) return int(i);
    }
    return -1;
}

// The simulator's id of the device called name, among those declared so far.
bool Named(const Scenario& scenario, const std::string& name, int& id, std::string& error) {
    const int i = DeviceIndex(scenario, name);
    if (i < 0) return Error(error, "no device \"" + name + "\"");
    id = scenario.devices[size_t(i)].id;
    return true;
}

bool ReadAdapter(const Words& w, std::string& error) {
    uint64_t at = 0;
    if (w.size() == 2 && w[1] == "plugged") {
        sim::PlugAdapter(true);
    } else if (w.size() == 3 && w[1] == "at") {
        if (!Ms(w[2], at, error)) return false;
        sim::At(at, [] { sim::PlugAdapter(true); });
    } else if (w.size() == 4 && w[1] == "unplug" && w[2] == "at") {
        if (!Ms(w[3], at, error)) return false;
        sim::At(at, [] { sim::PlugAdapter(false); });
    } else {
        return Error(error, "adapter: plugged, at MS or unplug at MS");
    }
    return true;
}

bool ReadDevice(const Words& w, Scenario& scenario, std::string& error) {
    if (w.size() < 2) return Error(error, "device: a name is missing");
    if (DeviceIndex(scenario, w[1]) >= 0) return Error(error, "device \"" + w[1] + "\" twice");
    sim::DeviceConfig config;
    config.identity = sim::Identity{0, DefaultBCode, DefaultSVersion, DefaultNumA, DefaultNumB};
    bool erased = false, installed = false;
    for (size_t i = 2; i < w.size(); ++i) {
        const std::string& word = w[i];
        if (word == "erased") {
            erased = true;
            continue;
        }
        if (word == "installed") {
            installed = true;
            continue;
        }
        if (word == "silent") {
            config.silent = true;
            continue;
        }
        const size_t eq = word.find('=');
        unsigned long value = 0;
        if (eq == std::string::npos || !ParseNumber(word.substr(eq + 1), 0xFFFF, value)) {
            return Error(error, "device: bad word \"" + word + "\"");
        }
        const std::string key = word.substr(0, eq);
        const uint16_t v = uint16_t(value);
        if (key == "hw_id") config.identity.hw_id = v;
        else if (key == "b_code") config.identity.b_code = v;
        else if (key == "s_version") config.identity.s_version = v;
        else if (key == "num_a") config.identity.num_a = v;
        else if (key == "num_b") config.identity.num_b = v;
        else return Error(error, "device: unknown field \"" + key + "\"");
    }
    if (erased) {
        config.application_valid = false;  // flash left empty: all 0xFF
    } else if (installed) {
        config.flash = sim::ModelApplication(config.identity.hw_id, config.identity.b_code);
        config.application_valid = true;
    } else {
        // An application of the device's own, different from the image's, so
        // that a device reported verified was really written.
        config.flash = sim::ModelApplication(config.identity.hw_id, config.identity.s_version);
        config.application_valid = true;
    }
    ScenarioDevice device;
    device.name = w[1];
    device.start_s_version = config.identity.s_version;
    device.initial_flash = config.flash;
    if (device.initial_flash.empty()) device.initial_flash.assign(sim::ApplicationSize, 0xFF);
    device.image_application = sim::ModelApplication(config.identity.hw_id, config.identity.b_code);
    device.id = sim::AddDevice(config);
    scenario.devices.push_back(std::move(device));
    return true;
}

// The scenario's record of the device called name, which Named has found.
ScenarioDevice& Record(Scenario& scenario, const std::string& name) {
    return scenario.devices[size_t(DeviceIndex(scenario, name))];
}

bool ReadConnect(const Words& w, Scenario& scenario, std::string& error) {
    int id = 0, upstream = 0;
    uint64_t at = 0;
    if (w.size() != 2 && w.size() != 4) return Error(error, "connect: NAME, NAME at MS or NAME behind UPSTREAM");
    if (!Named(scenario, w[1], id, error)) return false;
    if (w.size() == 2) {
        sim::ConnectDevice(id);
    } else if (w[2] == "at") {
        if (!Ms(w[3], at, error)) return false;
        sim::At(at, [id] { sim::ConnectDevice(id); });
        Record(scenario, w[1]).plugged_later = at > 0;
    } else if (w[2] == "behind") {
        if (!Named(scenario, w[3], upstream, error)) return false;
        sim::ConnectBehind(upstream, id);
        Record(scenario, w[3]).behind = w[1];
    } else {
        return Error(error, "connect: at or behind");
    }
    return true;
}

bool ReadUnplug(const Words& w, const Scenario& scenario, std::string& error) {
    int id = 0;
    uint64_t at = 0;
    if (w.size() != 4) return Error(error, "unplug: NAME at MS or NAME after-activation MS");
    if (!Named(scenario, w[1], id, error) || !Ms(w[3], at, error)) return false;
    if (w[2] == "at") {
        sim::At(at, [id] { sim::DisconnectDevice(id); });
    } else if (w[2] == "after-activation") {
        sim::UnplugAfterActivation(id, uint32_t(at / UsPerMs));
    } else {
        return Error(error, "unplug: at or after-activation");
    }
    return true;
}

bool ReadPlug(const Words& w, Scenario& scenario, std::string& error) {
    int id = 0, other = 0;
    uint64_t delay = 0;
    if (w.size() != 5 || w[2] != "after-removal") return Error(error, "plug: NAME after-removal OTHER MS");
    if (!Named(scenario, w[1], id, error) || !Named(scenario, w[3], other, error) || !Ms(w[4], delay, error)) {
        return false;
    }
    sim::PlugAfterRemoval(other, id, uint32_t(delay / UsPerMs));
    Record(scenario, w[1]).plugged_later = true;
    return true;
}

bool ReadFail(const Words& w, std::string& error) {
    if (w.size() != 3 && w.size() != 4) return Error(error, "fail: CALL FIRST [TIMES]");
    int call = -1;
    for (int c = 0; c < int(sim::Call::Count_); ++c) {
        if (w[1] == sim::CallName(sim::Call(c))) call = c;
    }
    if (call < 0) return Error(error, "fail: unknown call \"" + w[1] + "\"");
    unsigned long first = 0;
    long times = 1;
    if (!ParseNumber(w[2], 0xFFFFFFFFul, first)) return Error(error, "fail: bad FIRST \"" + w[2] + "\"");
    if (w.size() == 4 && !ParseSigned(w[3], times)) return Error(error, "fail: bad TIMES \"" + w[3] + "\"");
    sim::FailCall(sim::Call(call), uint32_t(first), int(times));
    return true;
}

bool ReadComplete(const Words& w, Scenario& scenario, std::string& error) {
    if (w.size() != 3 || w[1] != "after-removal") return Error(error, "complete: after-removal NAME");
    const int i = DeviceIndex(scenario, w[2]);
    if (i < 0) return Error(error, "no device \"" + w[2] + "\"");
    scenario.complete_after_removal = i;
    return true;
}

// Loses whole reply frames on their way to the adapter: after each write of a
// request with the command letter, while any are left to lose, the next reply
// frame (AD, match, n, n payload bytes, two check bytes) is dropped byte by byte.
bool ReadLose(const Words& w, std::string& error) {
    unsigned long times = 0;
    if (w.size() != 4 || w[1] != "reply" || w[2].size() != 1 || !ParseNumber(w[3], 1000, times)) {
        return Error(error, "lose: reply LETTER TIMES");
    }
    struct Losing {
        uint8_t command;
        unsigned long left;
        bool armed;
        size_t seen, length;
    };
    auto state = std::make_shared<Losing>(Losing{uint8_t(w[2][0]), times, false, 0, 0});
    sim::OnProgramWrite([state](const sim::Bytes& written) {
        if (written.size() > 2 && written[0] == sim::DeviceRequestStart && written[2] == state->command &&
            state->left > 0) {
            --state->left;
            state->armed = true;
            state->seen = state->length = 0;
        }
    });
    sim::SetByteFault([state](sim::Direction direction, uint8_t& value) {
        if (!state->armed || direction != sim::Direction::ToProgram) return true;
        if (state->seen == 0 && value != sim::DeviceReplyStart) return true;  // not the start of a reply frame
        if (++state->seen == 3) state->length = size_t(value) + 5;
        if (state->seen == state->length) state->armed = false;
        return false;
    });
    return true;
}

bool ReadFtdi(const Words& w, std::string& error) {
    constexpr sim::Ftdi Kinds[] = {sim::Ftdi::Adapter, sim::Ftdi::SecondAdapter, sim::Ftdi::OtherDevice,
                                   sim::Ftdi::DualChannel, sim::Ftdi::HeldElsewhere};
    std::vector<sim::Ftdi> order;
    for (size_t i = 1; i < w.size(); ++i) {
        size_t k = 0;
        while (k < std::size(Kinds) && w[i] != sim::FtdiName(Kinds[k])) ++k;
        if (k == std::size(Kinds)) return Error(error, "ftdi: unknown kind \"" + w[i] + "\"");
        order.push_back(Kinds[k]);
    }
    if (order.empty()) return Error(error, "ftdi: KIND...");
    sim::ListFtdiDevices(order);
    return true;
}

bool ReadStatement(const Words& w, Scenario& scenario, std::string& error) {
    const std::string& verb = w[0];
    if (verb == "adapter") return ReadAdapter(w, error);
    if (verb == "device") return ReadDevice(w, scenario, error);
    if (verb == "connect") return ReadConnect(w, scenario, error);
    if (verb == "unplug") return ReadUnplug(w, scenario, error);
    if (verb == "plug") return ReadPlug(w, scenario, error);
    if (verb == "fail") return ReadFail(w, error);
    if (verb == "complete") return ReadComplete(w, scenario, error);
    if (verb == "lose") return ReadLose(w, error);
    if (verb == "ftdi") return ReadFtdi(w, error);
    if (verb == "echo" && w.size() == 2 && (w[1] == "off" || w[1] == "on")) {
        sim::SetEcho(w[1] == "on");
        return true;
    }
    return Error(error, "unknown statement \"" + verb + "\"");
}

}  // namespace

const std::vector<BuiltInScenario>& BuiltInScenarios() {
    static const std::vector<BuiltInScenario> all = ReadBuiltIns();
    return all;
}

std::string BuiltInScenarioNames() {
    std::string names;
    for (const BuiltInScenario& b : BuiltInScenarios()) names += (names.empty() ? "" : ", ") + b.name;
    return names;
}

void LoadScenarioText(const std::string& text, Scenario& scenario) {
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words_in(line);
        Words words;
        for (std::string word; words_in >> word;) words.push_back(word);
        if (words.empty()) continue;
        std::string error;
        if (!ReadStatement(words, scenario, error)) {
            scenario.error = "line " + std::to_string(number) + ": " + error;
            return;
        }
    }
}

void LoadScenario(const char* name_or_path, Scenario& scenario) {
    scenario.name = name_or_path;
    for (const BuiltInScenario& b : BuiltInScenarios()) {
        if (b.name == name_or_path) {
            LoadScenarioText(b.text, scenario);
            return;
        }
    }
    std::ifstream file(name_or_path, std::ios::binary);
    if (!file) {
        scenario.error = std::string("no built-in scenario and no file \"") + name_or_path + "\" (built-in: " +
                         BuiltInScenarioNames() + ")";
        return;
    }
    std::ostringstream text;
    text << file.rdbuf();
    LoadScenarioText(text.str(), scenario);
}

}  // namespace standin
