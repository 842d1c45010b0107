// The driver's whole run as the technician plays it: every box answered, the
// pictures of the run, and the end of a run that waits for ever.
//
// The pictures, into the folder SHOTS ("-": none), each at a point where the
// window stands still, so that the same program makes the same pictures:
//   NAME.bmp         at each hold of the stand-in (TAMLIN_SIM_HOLD names them),
//                    where the program waits before a frame until it is taken,
//                    and NAME-about.bmp with the About dialog over the window at
//                    the hold that about-at names
//   question.bmp     the first "Update another device?", and unsupported.bmp the
//                    first "Unsupported device" box, each moved to just below its
//                    window
//   settled.bmp      the window once the run has settled (it waits for a removal
//                    that never comes, or has lasted what ends-after says), then
//                    about.bmp with the About dialog
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/resource.h"
#include "tests/core/messages.h"
#include "tests/e2e/driver/driver.h"

namespace driver {

namespace {

constexpr DWORD QuietMs = 10000;       // a run with no news this long waits for ever
constexpr DWORD ExitLimitMs = 15000;   // from No or File / Exit to the process's end
constexpr DWORD BoxLimitMs = 1000;     // a box found is read within this
constexpr int ReportRetries = 20;      // a report that cannot be read at once
constexpr unsigned CmdExit = TAMLIN_CMD_EXIT;
constexpr const char* QuestionCaption = msg::UpdateDone;
constexpr const char* UnsupportedCaption = msg::UnsupportedCaption;

bool ShotInto(const char* folder, const std::string& name) {
    if (std::strcmp(folder, "-") == 0) return true;
    std::string path = std::string(folder) + "\\" + name + ".bmp";
    char* arguments[] = {&path[0]};
    return StepShot(arguments);
}

// A box's picture with its window, the first of its kind only.
bool BoxPicture(HWND box, const char* shots, const char* name, bool& taken) {
    if (taken || std::strcmp(shots, "-") == 0) return true;
    PlaceBelowMainWindow(box);
    return taken = ShotInto(shots, name);
}

// The settled window, then the same with the About dialog open over it.
bool SettledPictures(const char* shots) {
    if (std::strcmp(shots, "-") == 0) return true;
    if (!ShotInto(shots, "settled")) return false;
    HWND about = OpenAbout();
    if (!about) return false;
    PlaceBelowMainWindow(about);
    return ShotInto(shots, "about") && CloseAbout(about);
}

// The answer to the next question: the next of a list, or what the scenario
// still holds.
bool NextAnswer(const std::vector<std::string>& answers, size_t& used, std::string& answer) {
    if (answers.size() == 1 && answers[0] == "scenario") {
        long pending = -1;
        for (int tries = 0; tries < ReportRetries && (pending = ReportValue("*", "pending")) < 0; ++tries) {
            Sleep(PollMs);
        }
        if (pending < 0) return Fail("the report tells no device's pending state");
        answer = pending >= 1 ? "yes" : "no";
        return true;
    }
    if (used >= answers.size()) return Fail("question %zu, but only %zu answers given", used + 1, answers.size());
    answer = answers[used++];
    return answer == "yes" || answer == "no" ? true : Fail("answer \"%s\" is neither yes nor no", answer.c_str());
}

std::vector<std::string> SplitAnswers(const char* list) {
    std::vector<std::string> answers;
    for (const char* p = list; *p;) {
        const char* comma = std::strchr(p, ',');
        answers.emplace_back(p, comma ? size_t(comma - p) : std::strlen(p));
        p = comma ? comma + 1 : p + std::strlen(p);
    }
    return answers;
}

}  // namespace

namespace {
// A run that reaches no device ends this long after its play began (ends-after);
// 0: only once it has settled.
DWORD EndAfterMs = 0;
// The hold at which the About dialog is pictured over the window (about-at).
std::string AboutHold;

// The window at a hold, and the same with the About dialog open over it when
// that hold is the one asked for: NAME.bmp, NAME-about.bmp.
bool HoldPictures(const char* shots, const std::string& held) {
    if (!ShotInto(shots, held)) return false;
    if (held != AboutHold || std::strcmp(shots, "-") == 0) return true;
    HWND about = OpenAbout();
    if (!about) return false;
    PlaceBelowMainWindow(about);
    return ShotInto(shots, held + "-about") && CloseAbout(about);
}
}  // namespace

// ends-after MS
bool StepEndsAfter(char** a) {
    EndAfterMs = DWORD(std::strtoul(a[0], nullptr, 10));
    return EndAfterMs > 0 ? true : Fail("ends-after needs a time in ms, not \"%s\"", a[0]);
}

// about-at HOLD
bool StepAboutAt(char** a) {
    AboutHold = a[0];
    return true;
}

// play SECONDS ANSWERS SHOTS
bool StepPlay(char** a) {
    if (!NeedMainWindow()) return false;
    const std::vector<std::string> answers = SplitAnswers(a[1]);
    const char* shots = a[2];
    size_t used = 0;
    const DWORD limit = DWORD(std::atof(a[0]) * 1000);
    const DWORD t0 = GetTickCount();
    bool question_shot = false, unsupported_shot = false;
    std::string last_devices;
    DWORD news_tick = GetTickCount();
    while (ProgramRunning()) {
        if (GetTickCount() - t0 >= limit) return Fail("the run did not end within %s s", a[0]);
        if (HWND box = FindOwnedDialog(false)) {
            if (!AwaitBox("*", "*", BoxLimitMs)) return false;
            std::string answer = "ok";
            const std::string caption = WindowText(box);
            if (caption == QuestionCaption) {
                if (!BoxPicture(box, shots, "question", question_shot)) return false;
                if (!NextAnswer(answers, used, answer)) return false;
            } else if (caption == UnsupportedCaption) {
                if (!BoxPicture(box, shots, "unsupported", unsupported_shot)) return false;
            }
            if (!Press(answer.c_str())) return false;
            news_tick = GetTickCount();
            if (answer == "no") break;
            continue;
        }
        const std::string report = ReadReport();
        const std::string held = ReportHeld(report);
        if (!held.empty()) {
            Say("HELD at %s", held.c_str());
            if (!HoldPictures(shots, held) || !ReleaseHold()) return false;
            // The report says so until the stand-in has seen the release.
            while (ReportHeld(ReadReport()) == held && ProgramRunning()) Sleep(PollMs);
            news_tick = GetTickCount();
            continue;
        }
        if (EndAfterMs > 0 && GetTickCount() - t0 >= EndAfterMs) {
            Say("SETTLED after %lu ms, as long as the scenario lasts", EndAfterMs);
            if (!SettledPictures(shots) || !PostCommand(CmdExit)) return false;
            break;
        }
        const std::string devices = DeviceLines(report);
        if (devices != last_devices) {
            last_devices = devices;
            news_tick = GetTickCount();
        } else if (ReportValue(report, "*", "frames") >= 1 && GetTickCount() - news_tick >= QuietMs) {
            Say("SETTLED no news for %lu ms", QuietMs);
            if (!SettledPictures(shots) || !PostCommand(CmdExit)) return false;
            break;
        }
        Sleep(PollMs);
    }
    DWORD exit_code = 0;
    return AwaitExit(ExitLimitMs, &exit_code);
}

}  // namespace driver
