// The stand-in's report: what each simulated device saw and holds, as text.
#include <cstdio>
#include <string>

#include "sim/sim.h"
#include "sim/standin/standin.h"

namespace standin {

namespace {

constexpr uint8_t CommandWrite = 'W';
constexpr uint8_t CommandVerify = 'V';
constexpr uint8_t CommandActivate = 'A';
constexpr uint8_t CommandIdentify = 'I';
constexpr size_t CommandOffset = 2;
constexpr uint64_t UsPerMs = 1000;

const char* StateName(sim::BootState state) {
    switch (state) {
    case sim::BootState::Off: return "off";
    case sim::BootState::Listening: return "listening";
    case sim::BootState::Held: return "bootloader";
    case sim::BootState::Application: return "application";
    }
    return "?";
}

bool AllErased(const sim::Bytes& flash) {
    for (uint8_t b : flash) {
        if (b != 0xFF) return false;
    }
    return true;
}

// verified: the application of the built-in image of the device's model;
// unchanged: what the device held at the start; erased: all 0xFF; else partial.
const char* FlashVerdict(const ScenarioDevice& device, const sim::DeviceView& view) {
    if (view.flash == device.image_application) return "verified";
    if (view.flash == device.initial_flash) return "unchanged";
    if (view.flash.empty() || AllErased(view.flash)) return "erased";
    return "partial";
}

long Ms(uint64_t us) { return long(us / UsPerMs); }

// How many of the same frame end the device's frames: 1 for a frame that came
// once, 2 once it was sent again; 0 before any.
int RunAtTheEnd(const std::vector<sim::ReceivedFrame>& frames) {
    int run = 0;
    for (size_t i = frames.size(); i > 0 && frames[i - 1].bytes == frames.back().bytes; --i) ++run;
    return run;
}

}  // namespace

std::string ReportContent(const std::string& report) {
    std::string content = report;
    for (const char* key : {"\nelapsed_ms ", "\nstandin "}) {
        const size_t at = content.find(key);
        if (at == std::string::npos) continue;
        const size_t end = content.find('\n', at + 1);
        content = content.substr(0, at) + (end == std::string::npos ? std::string() : content.substr(end));
    }
    return content;
}

bool NoteWait(const sim::CallWait& wait, WaitNotice& notice, ReportFacts& facts) {
    if (wait.waited_ms < notice.seen_ms) notice.told_ms = -1;  // another wait than the last
    notice.seen_ms = wait.waited_ms;
    const bool due = notice.told_ms < 0 ? !wait.can_come || wait.waited_ms >= LongWaitMs
                                        : wait.waited_ms >= uint64_t(notice.told_ms) + LongWaitMs;
    if (!due) return false;
    facts.long_wait = sim::DescribeWait(wait);
    notice.told_ms = int64_t(wait.waited_ms);
    return true;
}

std::string FormatReport(const Scenario& scenario, const ReportFacts& facts, const char* status) {
    char line[1024];
    std::string text = "# TAMLIN stand-in report: what the simulated adapter and devices saw\n";
    text += "scenario " + scenario.name + "\n";
    text += std::string("status ") + status + "\n";
    std::snprintf(line, sizeof line, "elapsed_ms %ld\n", Ms(sim::NowUs()));
    text += line;
    std::snprintf(line, sizeof line, "standin calls=%llu inside_us=%llu\n",
                  static_cast<unsigned long long>(facts.calls), static_cast<unsigned long long>(facts.inside_us));
    text += line;
    text += "error " + (scenario.error.empty() ? std::string("none") : scenario.error) + "\n";
    // other_opens: the program's opens of another FTDI device than the adapter.
    std::snprintf(line, sizeof line, "adapter plugged=%s opens=%u first_open_ms=%ld other_opens=%u\n",
                  sim::AdapterPlugged() ? "yes" : "no", facts.opens,
                  facts.opens ? Ms(facts.first_open_us) : -1L,
                  sim::FtdiOpens(sim::Ftdi::SecondAdapter) + sim::FtdiOpens(sim::Ftdi::OtherDevice) +
                      sim::FtdiOpens(sim::Ftdi::DualChannel));
    text += line;
    if (!facts.held.empty()) text += "held " + facts.held + "\n";
    if (!facts.long_wait.empty()) text += "wait " + facts.long_wait + "\n";

    for (const ScenarioDevice& device : scenario.devices) {
        const sim::DeviceView& view = sim::Device(device.id);
        const std::vector<sim::ReceivedFrame>& frames = sim::DeviceFrames(device.id);
        long activated_ms = -1;
        for (const sim::ReceivedFrame& f : frames) {
            if (f.bytes.size() > CommandOffset && f.bytes[CommandOffset] == CommandActivate) {
                activated_ms = Ms(f.at_us);
            }
        }
        if (view.stats.activations == 0) activated_ms = -1;
        const sim::DeviceStats& s = view.stats;
        const sim::Identity& id = view.identity;
        std::snprintf(line, sizeof line,
                      "device %s frames=%u designed_repeats=%u retries=%u pending=%d identify=%u blocks=%u activations=%u "
                      "first_frame_ms=%ld activated_ms=%ld flash=%s hw_id=0x%04X b_code=0x%04X "
                      "s_version=0x%04X start_s_version=0x%04X num_a=%u num_b=%u state=%s last=%c run=%d "
                      "behind=%s\n",
                      device.name.c_str(), s.frames, s.bridge_repeats, s.repeats - s.bridge_repeats,
                      device.plugged_later && s.frames == 0 && s.probes == 0, s.by_command[CommandIdentify],
                      s.by_command[CommandWrite] + s.by_command[CommandVerify], s.activations,
                      frames.empty() ? -1L : Ms(frames.front().at_us), activated_ms,
                      FlashVerdict(device, view), id.hw_id, id.b_code, id.s_version, device.start_s_version,
                      id.num_a, id.num_b,
                      StateName(view.state),
                      frames.empty() || frames.back().bytes.size() <= CommandOffset
                          ? '-' : char(frames.back().bytes[CommandOffset]),
                      RunAtTheEnd(frames), device.behind.empty() ? "-" : device.behind.c_str());
        text += line;
    }
    return text;
}

}  // namespace standin
