// The stand-in's scenario reader and report, on the simulator's virtual clock:
// the worlds the built-in scenarios build, the timeline they set, the errors of
// the text format, and what the report says about a device as it is updated.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "adapter/d2xx.h"
#include "sim/device_frames.h"
#include "sim/sim.h"
#include "sim/standin/standin.h"

namespace {

class StandinTest : public ::testing::Test {
protected:
    void SetUp() override { sim::Reset(); }

    const sim::DeviceView& View(const char* name) {
        for (const standin::ScenarioDevice& d : scenario.devices) {
            if (d.name == name) return sim::Device(d.id);
        }
        ADD_FAILURE() << "no device " << name;
        static sim::DeviceView none{};
        return none;
    }

    int Id(const char* name) {
        for (const standin::ScenarioDevice& d : scenario.devices) {
            if (d.name == name) return d.id;
        }
        return -1;
    }

    standin::Scenario scenario;
};

struct BuiltInCase {
    const char* name;
    bool adapter_at_start;
    std::vector<const char*> devices;  // in the order declared
    std::vector<uint16_t> hw_ids;
    std::vector<uint16_t> s_versions;
    std::vector<sim::BootState> states_at_start;
};

TEST_F(StandinTest, BuiltInScenariosBuildTheWorldsTheyName) {
    using S = sim::BootState;
    const BuiltInCase cases[] = {
        {"bridged", true, {"alpha", "bravo"}, {0x06F1, 0x06F2}, {0x0130, 0x0130}, {S::Listening, S::Listening}},
        {"direct", true, {"alpha"}, {0x06F1}, {0x0130}, {S::Listening}},
        {"up-to-date", true, {"alpha"}, {0x06F1}, {0x013F}, {S::Listening}},
        {"unsupported", true, {"gamma"}, {0x0777}, {0x0130}, {S::Listening}},
        {"no-adapter-then-plugged", false, {"alpha"}, {0x06F1}, {0x0130}, {S::Listening}},
        {"two-in-a-row", true, {"alpha", "bravo"}, {0x06F1, 0x06F2}, {0x0130, 0x0130}, {S::Listening, S::Off}},
        {"bridged-no-echo", true, {"alpha", "bravo"}, {0x06F1, 0x06F2}, {0x0130, 0x0130}, {S::Listening, S::Listening}},
        {"two-adapters", true, {"alpha"}, {0x06F1}, {0x0130}, {S::Listening}},
    };
    for (const BuiltInCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        scenario = standin::Scenario();
        standin::LoadScenario(c.name, scenario);
        EXPECT_EQ(scenario.error, "");
        EXPECT_EQ(scenario.name, c.name);
        EXPECT_EQ(sim::AdapterPlugged(), c.adapter_at_start);
        ASSERT_EQ(scenario.devices.size(), c.devices.size());
        for (size_t i = 0; i < c.devices.size(); ++i) {
            EXPECT_EQ(scenario.devices[i].name, c.devices[i]);
            const sim::DeviceView& v = View(c.devices[i]);
            EXPECT_EQ(v.identity.hw_id, c.hw_ids[i]);
            EXPECT_EQ(v.identity.b_code, 0x0204);
            EXPECT_EQ(v.identity.s_version, c.s_versions[i]);
            EXPECT_EQ(v.identity.num_a, 16);
            EXPECT_EQ(v.identity.num_b, 32);
            EXPECT_EQ(v.state, c.states_at_start[i]);
            // Each device starts with an application of its own, not the image's.
            EXPECT_NE(v.flash, scenario.devices[i].image_application);
        }
    }
}

TEST_F(StandinTest, AdapterComesAtItsTime) {
    standin::LoadScenario("no-adapter-then-plugged", scenario);
    sim::RunFor(11999);
    EXPECT_FALSE(sim::AdapterPlugged());
    sim::RunFor(1);
    EXPECT_TRUE(sim::AdapterPlugged());
}

TEST_F(StandinTest, SecondDeviceFollowsTheFirstsRemoval) {
    standin::LoadScenario("two-in-a-row", scenario);
    sim::RunFor(500);
    sim::DisconnectDevice(Id("alpha"));
    sim::RunFor(1999);
    EXPECT_EQ(View("bravo").state, sim::BootState::Off);
    sim::RunFor(1);
    EXPECT_EQ(View("bravo").state, sim::BootState::Listening);
}

// The value of key on the report's line for device, or "" when there is none.
std::string Field(const std::string& report, const std::string& device, const std::string& key) {
    const std::string head = "device " + device + " ";
    size_t at = report.find(head);
    if (at == std::string::npos) return "";
    const std::string line = report.substr(at, report.find('\n', at) - at);
    at = line.find(" " + key + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}

TEST_F(StandinTest, BridgedPairHangsTogether) {
    // Bravo answers only through alpha: connected behind it, not on the line.
    standin::LoadScenarioText(
        "adapter plugged\n"
        "device alpha hw_id=0x06F1\n"
        "device bravo hw_id=0x06F2 num_a=7 num_b=0x20  # trailing comment\n"
        "connect alpha\n"
        "connect bravo behind alpha\n"
        "unplug alpha at 1000\n",
        scenario);
    ASSERT_EQ(scenario.error, "");
    EXPECT_EQ(View("bravo").identity.num_a, 7);
    const std::string report = standin::FormatReport(scenario, standin::ReportFacts(), "running");
    EXPECT_EQ(Field(report, "alpha", "behind"), "bravo");
    EXPECT_EQ(Field(report, "bravo", "behind"), "-");
    sim::RunFor(999);
    EXPECT_NE(View("alpha").state, sim::BootState::Off);
    sim::RunFor(1);
    EXPECT_EQ(View("alpha").state, sim::BootState::Off);
}

// The two bridged scenarios beside the plain one: a device behind that holds the
// package already, and a first bridge reply lost after the bridge opened.
TEST_F(StandinTest, BridgeScenariosLoseTheFirstReplyOrStartUpToDate) {
    standin::LoadScenario("behind-up-to-date", scenario);
    ASSERT_EQ(scenario.error, "");
    EXPECT_EQ(View("bravo").identity.s_version, 0x013F);
    EXPECT_EQ(View("bravo").flash, scenario.devices[1].image_application) << "installed";
    EXPECT_NE(View("alpha").flash, scenario.devices[0].image_application);

    sim::Reset();
    scenario = standin::Scenario();
    standin::LoadScenario("bridge-reply-lost", scenario);
    ASSERT_EQ(scenario.error, "");
    char description[] = "FT232R USB UART";
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
    const sim::Bytes request = sim::MakeRequest(0x32, 'B', {0x01}, 33);
    const sim::Bytes reply = sim::MakeReply(0x32, {'R', '2'});
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        if (attempt > 0) {
            // The break closes the bridge that the first request opened.
            ASSERT_EQ(FT_SetBreakOn(handle), FT_OK);
            sim::RunFor(20);
            ASSERT_EQ(FT_SetBreakOff(handle), FT_OK);
            sim::RunFor(200);
        }
        uint32_t written = 0;
        ASSERT_EQ(FT_Write(handle, const_cast<uint8_t*>(request.data()), uint32_t(request.size()), &written), FT_OK);
        sim::RunFor(100);
        uint8_t got[128] = {};
        uint32_t count = 0, tx = 0, events = 0;
        ASSERT_EQ(FT_GetStatus(handle, &count, &tx, &events), FT_OK);
        ASSERT_LE(count, sizeof got);
        ASSERT_EQ(FT_Read(handle, got, count, &count), FT_OK);
        const sim::Bytes echo_and_reply(got, got + count);
        sim::Bytes expected = request;
        if (attempt > 0) expected.insert(expected.end(), reply.begin(), reply.end());
        EXPECT_EQ(echo_and_reply, expected) << (attempt == 0 ? "only the echo: the R2 is lost" : "the R2");
        EXPECT_TRUE(View("alpha").bridging);
    }
}

TEST_F(StandinTest, ErrorsNameTheLineAndKeepWhatCameBefore) {
    const struct {
        const char* text;
        const char* error;
        size_t devices;
    } cases[] = {
        {"adapter plugged\nconnect alpha\n", "line 2: no device \"alpha\"", 0},
        {"device a hw_id=0x06F1\n\nfrobnicate a\n", "line 3: unknown statement \"frobnicate\"", 1},
        {"device a\ndevice a\n", "line 2: device \"a\" twice", 1},
        {"device a hw_id=0x10000\n", "line 1: device: bad word \"hw_id=0x10000\"", 0},
        {"device a colour=3\n", "line 1: device: unknown field \"colour\"", 0},
        {"adapter at soon\n", "line 1: bad time \"soon\"", 0},
        {"device a\nunplug a after-activation -5\n", "line 2: bad time \"-5\"", 1},
        {"device a\nunplug a sometime 5\n", "line 2: unplug: at or after-activation", 1},
        {"fail FT_Frobnicate 0\n", "line 1: fail: unknown call \"FT_Frobnicate\"", 0},
        {"device a\ncomplete after-removal b\n", "line 2: no device \"b\"", 1},
        {"# only a comment\n   \nadapter\n", "line 3: adapter: plugged, at MS or unplug at MS", 0},
        {"lose reply BB 1\n", "line 1: lose: reply LETTER TIMES", 0},
        {"lose reply B\n", "line 1: lose: reply LETTER TIMES", 0},
        {"ftdi adapter printer\n", "line 1: ftdi: unknown kind \"printer\"", 0},
        {"ftdi\n", "line 1: ftdi: KIND...", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        sim::Reset();
        scenario = standin::Scenario();
        standin::LoadScenarioText(c.text, scenario);
        EXPECT_EQ(scenario.error, c.error);
        EXPECT_EQ(scenario.devices.size(), c.devices);
    }
}

// The table of scenario texts and their errors that scripts/run-demo's own check
// of a scenario file is held to as well (tests/e2e/scenario_lines.txt): the two
// readers give the same error for the same text, or none.
TEST_F(StandinTest, ScenarioLinesGiveTheErrorsOfTheTable) {
    std::ifstream file(TAMLIN_SOURCE_DIR "/tests/e2e/scenario_lines.txt");
    ASSERT_TRUE(file) << "cannot read " TAMLIN_SOURCE_DIR "/tests/e2e/scenario_lines.txt";
    int cases = 0;
    bool inside = false;
    std::string text;
    for (std::string line; std::getline(file, line);) {
        if (!inside) {
            inside = line == "case";
            text.clear();
            continue;
        }
        if (line.rfind("error ", 0) != 0) {
            text += line + "\n";
            continue;
        }
        inside = false;
        ++cases;
        SCOPED_TRACE(text);
        sim::Reset();
        scenario = standin::Scenario();
        standin::LoadScenarioText(text, scenario);
        EXPECT_EQ(scenario.error.empty() ? "none" : scenario.error, line.substr(6));
    }
    EXPECT_FALSE(inside) << "the table's last case has no error line";
    EXPECT_GT(cases, 0);
}

// Only the scenario without echo lets a probe go out unechoed: the device's short
// answer comes back alone.
TEST_F(StandinTest, TheLineEchoesUnlessTheScenarioTurnsItOff) {
    for (const char* name : {"bridged", "bridged-no-echo"}) {
        SCOPED_TRACE(name);
        sim::Reset();
        scenario = standin::Scenario();
        standin::LoadScenario(name, scenario);
        ASSERT_EQ(scenario.error, "");
        char description[] = "FT232R USB UART";
        FT_HANDLE handle = nullptr;
        ASSERT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
        uint8_t probe[] = {0x35, 0x3A, 0xF0, 0x01, 0x64};
        uint32_t written = 0, got = 0;
        ASSERT_EQ(FT_Write(handle, probe, sizeof probe, &written), FT_OK);
        sim::RunFor(40);
        uint8_t in[16] = {};
        uint32_t tx = 0, events = 0;
        ASSERT_EQ(FT_GetStatus(handle, &got, &tx, &events), FT_OK);
        ASSERT_LE(got, sizeof in);
        ASSERT_EQ(FT_Read(handle, in, got, &got), FT_OK);
        const sim::Bytes answer = {0xAC, 0x3A};
        sim::Bytes expected(probe, probe + sizeof probe);
        if (std::string(name) == "bridged-no-echo") expected.clear();
        expected.insert(expected.end(), answer.begin(), answer.end());
        EXPECT_EQ(sim::Bytes(in, in + got), expected);
    }
}

// The bench with more FTDI devices: the list as the scenario orders it, and the
// program's one open, of the adapter, counted apart from the others' in the report.
TEST_F(StandinTest, FtdiDevicesAreListedInTheScenariosOrder) {
    standin::LoadScenario("two-adapters", scenario);
    ASSERT_EQ(scenario.error, "");
    uint32_t count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 5u) << "held, adapter, second adapter, two channels";
    FT_DEVICE_LIST_INFO_NODE nodes[5];
    ASSERT_EQ(FT_GetDeviceInfoList(nodes, &count), FT_OK);
    EXPECT_EQ(nodes[0].ID, 0u) << "held by another program";
    EXPECT_STREQ(nodes[1].SerialNumber, "TML0001A") << "the adapter";
    EXPECT_STREQ(nodes[2].Description, "FT232R USB UART");
    EXPECT_STREQ(nodes[4].Description, "Dual Serial B");
    char description[] = "FT232R USB UART";
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
    EXPECT_TRUE(sim::Adapter().open);
    const standin::ReportFacts facts{};
    const std::string report = standin::FormatReport(scenario, facts, "running");
    EXPECT_NE(report.find(" other_opens=0\n"), std::string::npos) << report;
    sim::ListFtdiDevices({sim::Ftdi::SecondAdapter});
    ASSERT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
    EXPECT_NE(standin::FormatReport(scenario, facts, "running").find(" other_opens=1\n"), std::string::npos);
}

TEST_F(StandinTest, FailingCallsComeFromTheScenario) {
    standin::LoadScenarioText("adapter plugged\nfail FT_OpenEx 1 2\n", scenario);
    ASSERT_EQ(scenario.error, "");
    char description[] = "FT232R USB UART";
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
    ASSERT_EQ(FT_Close(handle), FT_OK);
    EXPECT_NE(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
    EXPECT_NE(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
    EXPECT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
}

TEST_F(StandinTest, ScenarioFileOrAClearError) {
    const char* path = "standin_test_scenario.txt";
    {
        std::ofstream file(path);
        file << "adapter plugged\ndevice solo hw_id=0x06F2 s_version=0x0101\nconnect solo\n";
    }
    standin::LoadScenario(path, scenario);
    std::remove(path);
    EXPECT_EQ(scenario.error, "");
    EXPECT_EQ(scenario.name, path);
    ASSERT_EQ(scenario.devices.size(), 1u);
    EXPECT_EQ(View("solo").identity.s_version, 0x0101);

    sim::Reset();
    scenario = standin::Scenario();
    standin::LoadScenario("no-such-scenario", scenario);
    EXPECT_NE(scenario.error.find("no built-in scenario and no file \"no-such-scenario\""), std::string::npos)
        << scenario.error;
    EXPECT_NE(scenario.error.find("(built-in: " + standin::BuiltInScenarioNames() + ")"), std::string::npos)
        << scenario.error;
    EXPECT_NE(scenario.error.find("two-in-a-row"), std::string::npos) << scenario.error;
}

// Plays the first count frames of the built-in image of alpha's model to the
// device on the line, each with time for its bytes and the device's work.
void PlayFrames(size_t count) {
    char description[] = "FT232R USB UART";
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
    const std::vector<sim::Bytes> frames =
        sim::MakeUpdateFrames(0x06F1, 0x0204, 0x013F, sim::ModelApplication(0x06F1, 0x0204));
    ASSERT_EQ(frames.size(), 227u);
    for (size_t i = 0; i < count && i < frames.size(); ++i) {
        sim::Bytes frame = frames[i];
        uint32_t written = 0;
        ASSERT_EQ(FT_Write(handle, frame.data(), uint32_t(frame.size()), &written), FT_OK);
        const uint8_t command = frame[2];
        const uint32_t work_ms = command == 'E' ? 400 : command == 'V' ? 1500 : command == 'A' ? 30 : 6;
        sim::RunFor(uint32_t(frame.size()) * 27 / 100 + work_ms + 10);
    }
}

TEST_F(StandinTest, ReportFollowsTheDeviceThroughItsUpdate) {
    const struct {
        size_t frames;
        const char* flash;
        const char* blocks;
        const char* activations;
        const char* s_version;
    } cases[] = {
        {0, "unchanged", "0", "0", "0x0130"},
        {2, "erased", "0", "0", "0x0130"},      // session and erase
        {60, "partial", "58", "0", "0x0130"},   // blocks 0 to 57
        {226, "verified", "224", "0", "0x0130"}, // written and checked, not activated
        {227, "verified", "224", "1", "0x013F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        sim::Reset();
        scenario = standin::Scenario();
        standin::LoadScenario("direct", scenario);
        PlayFrames(c.frames);
        standin::ReportFacts facts;
        facts.opens = 1;
        facts.first_open_us = 4000;
        const std::string report = standin::FormatReport(scenario, facts, "running");
        EXPECT_NE(report.find("scenario direct\nstatus running\n"), std::string::npos) << report;
        EXPECT_NE(report.find("\nerror none\n"), std::string::npos) << report;
        EXPECT_NE(report.find("\nadapter plugged=yes opens=1 first_open_ms=4 other_opens=0\n"), std::string::npos) << report;
        EXPECT_EQ(Field(report, "alpha", "frames"), std::to_string(c.frames));
        EXPECT_EQ(Field(report, "alpha", "retries"), "0");
        EXPECT_EQ(Field(report, "alpha", "flash"), c.flash);
        EXPECT_EQ(Field(report, "alpha", "blocks"), c.blocks);
        EXPECT_EQ(Field(report, "alpha", "activations"), c.activations);
        EXPECT_EQ(Field(report, "alpha", "s_version"), c.s_version);
        EXPECT_EQ(Field(report, "alpha", "hw_id"), "0x06F1");
        EXPECT_EQ(Field(report, "alpha", "activated_ms") == "-1", c.activations[0] == '0');
    }
}

TEST_F(StandinTest, ActivatedDeviceIsUnpluggedAfterItsDelay) {
    standin::LoadScenario("direct", scenario);
    PlayFrames(227);
    ASSERT_EQ(View("alpha").stats.activations, 1u);
    const std::string report = standin::FormatReport(scenario, standin::ReportFacts(), "running");
    const long activated_ms = std::stol(Field(report, "alpha", "activated_ms"));
    const long now_ms = long(sim::NowUs() / 1000);
    sim::RunFor(uint32_t(activated_ms + 2990 - now_ms));
    EXPECT_NE(View("alpha").state, sim::BootState::Off);
    sim::RunFor(100);
    EXPECT_EQ(View("alpha").state, sim::BootState::Off);
    EXPECT_EQ(Field(standin::FormatReport(scenario, standin::ReportFacts(), "complete"), "alpha", "state"), "off");
}

}  // namespace

namespace {

// The report is rewritten only when it says something new: time passing alone is
// no news, nor are more calls and more time inside them; a written block is.
TEST_F(StandinTest, ReportContentChangesWithNewsNotWithTime) {
    standin::LoadScenario("direct", scenario);
    PlayFrames(3);
    standin::ReportFacts facts;
    facts.calls = 12;
    facts.inside_us = 3456;
    const std::string first = standin::FormatReport(scenario, facts, "running");
    EXPECT_NE(first.find("\nstandin calls=12 inside_us=3456\n"), std::string::npos) << first;
    sim::RunFor(700);
    facts.calls = 5000;
    facts.inside_us = 987654;
    const std::string later = standin::FormatReport(scenario, facts, "running");
    ASSERT_NE(first, later) << "elapsed_ms and the calls moved on";
    EXPECT_EQ(standin::ReportContent(first), standin::ReportContent(later));
    EXPECT_EQ(standin::ReportContent(first).find("elapsed_ms"), std::string::npos);
    EXPECT_EQ(standin::ReportContent(first).find("inside_us"), std::string::npos);
    EXPECT_NE(standin::ReportContent(first).find("\nerror none\n"), std::string::npos) << "only those lines go";

    sim::Reset();
    scenario = standin::Scenario();
    standin::LoadScenario("direct", scenario);
    PlayFrames(4);
    const std::string one_more_block = standin::FormatReport(scenario, facts, "running");
    EXPECT_NE(standin::ReportContent(first), standin::ReportContent(one_more_block));
    EXPECT_NE(standin::ReportContent(first),
              standin::ReportContent(standin::FormatReport(scenario, facts, "exit")));
}

}  // namespace

namespace {

// A call of the program that waits long or for good is news at once: the report
// names it once the wait has lasted 10 s, or at its first notice when the bytes can
// never come, and again every 10 s while it lasts; a short wait is none.
TEST_F(StandinTest, ReportTellsOfAReadThatWaitsLongOrForGood) {
    struct Notice {
        uint32_t queued;
        uint64_t waited_ms;
        bool can_come;
        bool told;
    };
    struct Case {
        const char* name;
        std::vector<Notice> notices;  // one read of 260 bytes, as it waits on
        const char* said;             // the report's line after the last notice told
    };
    const Case cases[] = {
        {"a short wait", {{2, 100, true, false}, {2, 9900, true, false}}, nullptr},
        {"a long wait, told at 10 s and every 10 s",
         {{2, 100, true, false}, {2, 10000, true, true}, {2, 10100, true, false}, {2, 20000, true, true}},
         "wait FT_Read asked for 260 bytes with 2 queued, waited 20000 ms\n"},
        {"bytes that can never come, told at once",
         {{2, 0, false, true}, {2, 100, false, false}, {2, 10000, false, true}},
         "wait FT_Read asked for 260 bytes with 2 queued, waited 10000 ms: they can never come\n"},
        {"a second wait after one told is told on its own",
         {{2, 10000, true, true}, {0, 0, false, true}},
         "wait FT_Read asked for 260 bytes with 0 queued, waited 0 ms: they can never come\n"},
    };
    standin::LoadScenario("direct", scenario);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin::WaitNotice notice;
        standin::ReportFacts facts;
        for (const Notice& n : c.notices) {
            SCOPED_TRACE(n.waited_ms);
            const sim::CallWait wait{sim::Call::Read, 260, n.queued, n.waited_ms, n.can_come};
            EXPECT_EQ(standin::NoteWait(wait, notice, facts), n.told);
        }
        const std::string report = standin::FormatReport(scenario, facts, "running");
        if (c.said == nullptr) {
            EXPECT_EQ(report.find("\nwait "), std::string::npos) << report;
        } else {
            EXPECT_NE(report.find(std::string("\n") + c.said), std::string::npos) << report;
            EXPECT_NE(standin::ReportContent(report), standin::ReportContent(standin::FormatReport(
                                                          scenario, standin::ReportFacts(), "running")))
                << "a wait is news";
        }
    }
}

}  // namespace

namespace {

// The technician's part: a device that the timeline plugs in later is pending
// until the program reaches it, and the report tells the bridge request's designed
// repeats from retries.
TEST_F(StandinTest, ReportShowsWhatIsLeftToPlugAndWhyFramesCameTwice) {
    standin::LoadScenario("two-in-a-row", scenario);
    const standin::ReportFacts facts;
    std::string report = standin::FormatReport(scenario, facts, "running");
    EXPECT_EQ(Field(report, "alpha", "pending"), "0");
    EXPECT_EQ(Field(report, "bravo", "pending"), "1");
    EXPECT_EQ(Field(report, "alpha", "last"), "-");
    EXPECT_EQ(Field(report, "alpha", "run"), "0");

    char description[] = "FT232R USB UART";
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
    const auto Send = [&](sim::Bytes frame) {
        uint32_t written = 0;
        ASSERT_EQ(FT_Write(handle, frame.data(), uint32_t(frame.size()), &written), FT_OK);
        sim::RunFor(100);
    };
    const sim::Bytes bridge = sim::MakeRequest(0x32, 'B', {0x01}, 33);
    const sim::Bytes identify = sim::MakeRequest(0x31, 'I', {0x01}, 33);
    // The last frame and how often it came in a row, for a narrator: the
    // bridge request three times, then the identity request twice.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_EQ(FT_SetBreakOn(handle), FT_OK);
        sim::RunFor(20);
        ASSERT_EQ(FT_SetBreakOff(handle), FT_OK);
        Send(bridge);
        report = standin::FormatReport(scenario, facts, "running");
        EXPECT_EQ(Field(report, "alpha", "last") + Field(report, "alpha", "run"), "B" + std::to_string(attempt));
    }
    Send(identify);
    Send(identify);
    report = standin::FormatReport(scenario, facts, "running");
    EXPECT_EQ(Field(report, "alpha", "frames"), "5");
    EXPECT_EQ(Field(report, "alpha", "designed_repeats"), "2");
    EXPECT_EQ(Field(report, "alpha", "retries"), "1");
    EXPECT_EQ(Field(report, "alpha", "last"), "I");
    EXPECT_EQ(Field(report, "alpha", "run"), "2");
    EXPECT_EQ(Field(report, "alpha", "behind"), "-");

    sim::DisconnectDevice(Id("alpha"));
    sim::RunFor(2100);
    ASSERT_EQ(View("bravo").state, sim::BootState::Listening);
    EXPECT_EQ(Field(standin::FormatReport(scenario, facts, "running"), "bravo", "pending"), "1")
        << "plugged in, not reached yet";
    Send(identify);
    EXPECT_EQ(Field(standin::FormatReport(scenario, facts, "running"), "bravo", "pending"), "0");
}

}  // namespace

namespace {

// The demo page's scenario table is the built-in list as a person reads it: a row
// for every scenario of the list, in its order, with the list's own description
// and ending, and no row more.
TEST_F(StandinTest, DemoPageScenarioTableIsTheBuiltInList) {
    std::ifstream file(TAMLIN_SOURCE_DIR "/docs/demo.md");
    ASSERT_TRUE(file) << "cannot read " TAMLIN_SOURCE_DIR "/docs/demo.md";
    std::vector<std::string> rows;
    bool inside = false;
    for (std::string line; std::getline(file, line);) {
        if (line == "| Scenario | What the program meets | How it ends |") {
            inside = true;
        } else if (inside && line.rfind("|---", 0) != 0) {
            if (line.rfind("| ", 0) != 0) break;
            rows.push_back(line);
        }
    }
    std::vector<std::string> expected;
    for (const standin::BuiltInScenario& b : standin::BuiltInScenarios()) {
        expected.push_back("| `" + b.name + "` | " + b.meets + " | " + b.ends + " |");
    }
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(rows, expected);
}

}  // namespace
