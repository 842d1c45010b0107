// The fault campaign's bench: simulated devices alone or in a bridged pair, an
// operator who reacts to what the log asks for, the whole worker run on a bound of
// virtual time, the judgement of each run, and the tally of outcomes per fault
// kind that the campaign writes into the reliability report.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__has_include)
#if __has_include(<sys/wait.h>) && __has_include(<unistd.h>)
#include <sys/wait.h>
#include <unistd.h>
#define FAULTS_RUN_IN_CHILDREN 1
#endif
#endif

#include "update_fixture.h"
#include "tests/core/messages.h"

namespace faults_test {

using sim::Bytes;

// --- Outcomes and their tally -------------------------------------------------

enum class Outcome {
    DoneAtOnce,       // the first cycle ended done, every device verified
    RetriedThenDone,  // a cycle failed cleanly; a later one ended done, verified
    CleanBenchDone,   // never done while the fault lasted; the devices carried onto
                      // a clean bench were then done and verified there
    RetriedUpToDate,  // every device updated, but the failed cycle never heard so;
                      // every retry says "Device is up to date" (finding 1)
    LookedSingle,     // done reported for the device on the line, the device behind
                      // the bridge never reached: no bridge request got through
    Wrong,            // any other end: done with a wrong flash, done on the cycle
                      // that the fault struck, stuck
};

inline const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::DoneAtOnce: return "done at once";
    case Outcome::RetriedThenDone: return "retried, then done";
    case Outcome::CleanBenchDone: return "never done while the fault lasted, then done on a clean bench";
    case Outcome::RetriedUpToDate: return "updated, retries find it up to date";
    case Outcome::LookedSingle: return "done as a single device, the device behind never reached";
    default: return "WRONG";
    }
}

// What a case must end with, stated before it runs, from what the design
// promises for its fault: one outcome, or a few when the design leaves open which
// (a noisy link may spoil the first cycle or not).
class Expect {
public:
    constexpr Expect(Outcome outcome) : bits_(Bit(outcome)) {}  // NOLINT: one outcome reads as its set
    constexpr Expect operator|(Expect other) const { return Expect(bits_ | other.bits_); }
    constexpr bool Allows(Outcome outcome) const { return (bits_ & Bit(outcome)) != 0; }
    std::string Name() const {
        std::string name;
        for (int k = 0; k <= int(Outcome::Wrong); ++k)
            if (Allows(Outcome(k))) name += (name.empty() ? "" : " or ") + std::string(OutcomeName(Outcome(k)));
        return name;
    }

private:
    constexpr explicit Expect(uint32_t bits) : bits_(bits) {}
    static constexpr uint32_t Bit(Outcome outcome) { return 1u << uint32_t(outcome); }
    uint32_t bits_;
};

// Done and verified, whether the first cycle already was or a clean retry.
constexpr Expect DoneInTheEnd = Expect(Outcome::DoneAtOnce) | Outcome::RetriedThenDone;

struct Tally {
    uint32_t runs = 0, at_once = 0, retried = 0, clean_bench = 0, up_to_date = 0, single = 0, wrong = 0;
};

// A tally's counts in the order of the table's columns, and of a rows file.
constexpr uint32_t Tally::*const TallyCounts[] = {&Tally::runs,        &Tally::at_once,    &Tally::retried,
                                                  &Tally::clean_bench, &Tally::up_to_date, &Tally::single,
                                                  &Tally::wrong};

// The report's sections, in the order of the table.
enum class Section { Cuts, Bridge, Noise, Calls, Refusals, Soak };

struct Row {
    Section section;
    std::string kind;
    Tally tally;
    std::string source;  // the test that counted it
};

// The rows this process counted: by section, and within one in the order in
// which they were first counted.
inline std::vector<Row>& Tallies() {
    static std::vector<Row> rows;
    return rows;
}

// Counts one run. A run that did not end as its case stated counts as ended
// wrong, whatever else it was.
inline void Count(Section section, const std::string& kind, Outcome outcome, Expect expected) {
    auto& rows = Tallies();
    auto row = rows.begin();
    while (row != rows.end() && row->kind != kind) ++row;
    if (row == rows.end()) {
        auto at = rows.begin();
        while (at != rows.end() && at->section <= section) ++at;
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string source = test ? std::string(test->test_suite_name()) + "." + test->name() : "";
        row = rows.insert(at, Row{section, kind, Tally{}, source});
    }
    Tally& t = row->tally;
    ++t.runs;
    if (!expected.Allows(outcome)) outcome = Outcome::Wrong;
    switch (outcome) {
    case Outcome::DoneAtOnce: ++t.at_once; break;
    case Outcome::RetriedThenDone: ++t.retried; break;
    case Outcome::CleanBenchDone: ++t.clean_bench; break;
    case Outcome::RetriedUpToDate: ++t.up_to_date; break;
    case Outcome::LookedSingle: ++t.single; break;
    default: ++t.wrong; break;
    }
}

constexpr char ReportBegin[] = "<!-- fault table: written by the campaign, do not edit by hand -->";
constexpr char ReportEnd[] = "<!-- end of fault table -->";

inline std::string ReportTable(const std::vector<Row>& rows) {
    std::ostringstream out;
    out << ReportBegin << "\n\n"
        << "| Fault kind | Runs | Done and verified at once | Failed cleanly, retried, then done and verified "
           "| Never done while the fault lasts, then done and verified on a clean bench "
           "| Failed cleanly, device updated, retries say up to date (finding 1, as designed) "
           "| Done as a single device: no bridge request got through, device behind not reached (as designed) "
           "| Ended otherwise than stated beforehand (wrong) |\n"
        << "|---|---:|---:|---:|---:|---:|---:|---:|\n";
    Tally total;
    for (const Row& row : rows) {
        out << "| " << row.kind;
        for (auto count : TallyCounts) {
            out << " | " << row.tally.*count;
            total.*count += row.tally.*count;
        }
        out << " |\n";
    }
    out << "| **all**";
    for (auto count : TallyCounts) out << " | **" << total.*count << "**";
    out << " |\n\n" << ReportEnd;
    return out.str();
}

// Each test of the campaign runs in a process of its own under ctest, so each
// process leaves the rows it counted in a file of the folder named by
// TAMLIN_FAULT_ROWS_DIR; the page test (faults_page_test.cpp) puts them together
// once every test has run. One row a line: section, kind and the counts, by tabs.
class RowsWriter : public ::testing::Environment {
public:
    void TearDown() override {
        const char* dir = std::getenv("TAMLIN_FAULT_ROWS_DIR");
        if (dir == nullptr || *dir == '\0' || Tallies().empty()) return;
        const std::string path = std::string(dir) + "/" + Tallies().front().source + ".rows";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const Row& row : Tallies()) {
            out << int(row.section) << '\t' << row.kind << '\t' << row.source;
            for (auto count : TallyCounts) out << '\t' << row.tally.*count;
            out << '\n';
        }
    }
};

inline ::testing::Environment* const TheRowsWriter = ::testing::AddGlobalTestEnvironment(new RowsWriter);

// --- Many runs at once -----------------------------------------------------------

// Runs body(i) for every i below count and returns each run's record, or none
// for a run whose process died. Every run builds its own world, so the runs are
// spread over child processes where the platform can fork (the world is one per
// process): a campaign of a thousand runs then takes seconds. Elsewhere they run
// one after another. The body must not use the test's assertions, which a child
// could not report; the caller judges the records.
template <typename Record>
std::vector<std::pair<bool, Record>> RunMany(size_t count, const std::function<Record(size_t)>& body) {
    static_assert(std::is_trivially_copyable<Record>::value, "records travel through a pipe");
    std::vector<std::pair<bool, Record>> records(count, {false, Record{}});
#ifdef FAULTS_RUN_IN_CHILDREN
    unsigned workers = std::thread::hardware_concurrency();
    if (workers == 0) workers = 2;
    if (workers > 16) workers = 16;
    if (workers > count) workers = unsigned(count);
    struct Child {
        pid_t pid;
        int from;
    };
    std::vector<Child> children;
    std::fflush(nullptr);
    for (unsigned w = 0; w < workers; ++w) {
        int fds[2];
        if (pipe(fds) != 0) break;
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            for (size_t i = w; i < count; i += workers) {
                struct {
                    uint64_t index;
                    Record record;
                } message{i, body(i)};
                const char* at = reinterpret_cast<const char*>(&message);
                size_t left = sizeof message;
                while (left > 0) {
                    const ssize_t n = write(fds[1], at, left);
                    if (n <= 0) _exit(1);
                    at += n;
                    left -= size_t(n);
                }
            }
            _exit(0);
        }
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            break;
        }
        children.push_back({pid, fds[0]});
    }
    if (children.size() == workers) {
        for (const Child& child : children) {
            struct {
                uint64_t index;
                Record record;
            } message;
            for (;;) {
                char* at = reinterpret_cast<char*>(&message);
                size_t left = sizeof message;
                while (left > 0) {
                    const ssize_t n = read(child.from, at, left);
                    if (n <= 0) break;
                    at += n;
                    left -= size_t(n);
                }
                if (left > 0) break;
                if (message.index < count) records[message.index] = {true, message.record};
            }
            close(child.from);
            int status = 0;
            waitpid(child.pid, &status, 0);
        }
        return records;
    }
    // Fewer children than planned: stop those there are (their next write finds
    // the pipe closed) and run everything here.
    for (const Child& child : children) {
        close(child.from);
        int status = 0;
        waitpid(child.pid, &status, 0);
    }
#endif
    for (size_t i = 0; i < count; ++i) records[i] = {true, body(i)};
    return records;
}

// --- A deterministic random stream (the same figures on every platform) ------

class Random {
public:
    explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) { Next(); }
    uint64_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(Next() % n); }
    // True with the given chance in parts per million.
    bool Chance(uint32_t ppm) { return Below(1000000) < ppm; }

private:
    uint64_t state_;
};

// --- Devices ------------------------------------------------------------------

constexpr int AlphaSlot = 0, BravoSlot = 1;

inline uint16_t HeaderWord(const uint8_t* image, size_t at) { return uint16_t(image[at] | (image[at + 1] << 8)); }

// What a device of the model holds once the built-in package is installed.
struct Installed {
    Bytes application;
    uint16_t s_version;
};
inline Installed InstalledBy(int slot) {
    const uint8_t* image = BuiltInCatalogue.image[slot];
    return {sim::ModelApplication(HeaderWord(image, 6), HeaderWord(image, 8)), HeaderWord(image, 10)};
}
inline int SlotOf(uint16_t hw_id) { return hw_id == sim::AlphaHwId ? AlphaSlot : BravoSlot; }

inline bool Verified(int id) {
    const sim::DeviceView& d = sim::Device(id);
    const Installed want = InstalledBy(SlotOf(d.identity.hw_id));
    return d.flash == want.application && d.identity.s_version == want.s_version && d.application_valid;
}

// The frames a device of the model receives in one pass, as the program plays
// them: the stream's frames but the closing one, the identity read once more,
// then the closing frame. 228 in all for the built-in images.
inline std::vector<Bytes> PassFrames(int slot) {
    const std::vector<update_test::StreamEntry> entries = update_test::WalkImage(BuiltInCatalogue.image[slot]);
    std::vector<Bytes> frames;
    for (size_t k = 0; k + 1 < entries.size(); ++k) frames.push_back(entries[k].payload);
    frames.push_back(update_test::StoredFrame(IdentityRequest));
    frames.push_back(entries.back().payload);
    return frames;
}

// One thing the operator plugs in: a device alone, or a device with another one
// behind its bridge.
struct Unit {
    int direct = -1;
    int behind = -1;  // -1: none
    uint16_t direct_version = 0, behind_version = 0;  // what they were made with
};
constexpr uint16_t DirectVersion = 0x0130, BehindVersion = 0x0120;  // what AddUnit gives them

// A device made by sim::AddModelDevice that still holds what it was made with.
inline bool Untouched(int id, uint16_t s_version) {
    const sim::DeviceView& d = sim::Device(id);
    return d.identity.s_version == s_version && d.application_valid &&
           d.flash == sim::ModelApplication(d.identity.hw_id, s_version);
}

inline Unit AddUnit(bool bridged, uint16_t direct_hw = sim::AlphaHwId, uint16_t direct_version = DirectVersion,
                    uint16_t behind_hw = sim::BravoHwId, uint16_t behind_version = BehindVersion) {
    Unit unit;
    unit.direct = sim::AddModelDevice(direct_hw, direct_version);
    unit.direct_version = direct_version;
    if (bridged) {
        unit.behind = sim::AddModelDevice(behind_hw, behind_version);
        unit.behind_version = behind_version;
    }
    return unit;
}
inline void Connect(const Unit& unit) {
    sim::ConnectDevice(unit.direct);
    if (unit.behind >= 0) sim::ConnectBehind(unit.direct, unit.behind);
}
inline void Disconnect(const Unit& unit) {
    if (unit.behind >= 0) sim::DisconnectDevice(unit.behind);
    sim::DisconnectDevice(unit.direct);
}
inline bool UnitVerified(const Unit& unit) { return Verified(unit.direct) && (unit.behind < 0 || Verified(unit.behind)); }

// Done reported for the device on the line while the device behind its bridge
// was never programmed: the unit was taken for a single device.
inline bool LooksSingle(const Unit& unit) {
    return unit.behind >= 0 && Verified(unit.direct) && Untouched(unit.behind, unit.behind_version) &&
           update_test::CommandCount(unit.behind, 'S') == 0;
}

// --- The operator ---------------------------------------------------------------

// A technician at the bench who reads the log every few milliseconds: after
// "Update error. Try again please." or "Disconnect device please." the unit is
// unplugged; at "Reconnect device please." the next unit (or the same one, after a
// failure) is plugged in; at "Insert USB adapter please." or "Error USB adapter
// invalid" the adapter is plugged in, or pulled and plugged again when it is in.
// Each reaction takes ReactMs. The operator also counts the cycles (each one sets
// the adapter's latency timer once, right after connecting) and notes what it saw.
class Operator {
public:
    static constexpr uint32_t TickMs = 10;
    static constexpr uint32_t ReactMs = 300;
    static constexpr uint32_t ReplugAfterMs = 1500;  // an adapter in but not opening
    // Then the run is settled. More than the five refusals in a row of the
    // refusal table: a device that refuses the bridge request spends one cycle
    // that says up to date on each, and only the sixth reaches the device behind.
    static constexpr int UpToDateRetriesSeen = 6;

    struct Seen {
        uint32_t pages = 1;             // cycles begun (the first counts from the start)
        uint32_t done_page = 0;         // the cycle of the first "Update done o.k.", 0: none
        uint32_t done_units = 0;        // how many units were reported done
        uint32_t error_lines = 0;       // cycles with "Update error. Try again please."
        uint32_t retry_pages = 0;       // cycles begun without the one before ending done
        uint32_t adapter_lines = 0;     // times the log asked for the adapter
        uint32_t up_to_date_pages = 0;  // cycles that failed after "Device is up to date"
        uint32_t adapter_replugs = 0;   // the adapter was in but did not open
        bool wrong_done = false;        // a done whose unit was not verified
        bool looked_single = false;     // a done that left the device behind as it was
        bool settled = false;           // stopped early: retries only say up to date
        bool failed = false;            // some cycle failed, or the adapter would not open
        char first_failure[64] = "";    // what the log said at the first failure
        bool echo_skipped = false;      // the failed pass ran without awaiting the echo
    };

    void Start(std::vector<Unit> units, size_t first = 0) {
        state_ = std::make_shared<State>();
        state_->units = std::move(units);
        state_->current = first;
        state_->connected = true;  // the first unit is on the bench when the run starts
        state_->cycles_before = sim::CallCount(sim::Call::SetLatencyTimer);
        Arm(state_, sim::NowUs() / 1000 + TickMs);
    }
    const Seen& seen() const { return state_->seen; }
    // Called at every failure: a failure line, a cycle that began again without
    // the one before ending done, or an adapter that would not open.
    void OnFailure(std::function<void()> listener) { state_->on_failure = std::move(listener); }
    // What decides the operator's next reactions, as bytes with every time taken
    // from now, for comparing saved copies of a run (what it noted of the run apart
    // from that is a record): the units, where it stands, its pending reaction's
    // end, the flags of the current cycle and the up-to-date cycles that settle.
    void AppendState(Bytes& out) const {
        const State& s = *state_;
        const uint64_t now = sim::NowUs();
        auto append = [&out](const auto& value) {
            const uint8_t* at = reinterpret_cast<const uint8_t*>(&value);
            out.insert(out.end(), at, at + sizeof value);
        };
        append(uint64_t(s.units.size()));
        for (const Unit& unit : s.units) {
            append(unit.direct);
            append(unit.behind);
        }
        append(uint64_t(s.current));
        append(s.connected);
        append(s.busy_until_us > now ? s.busy_until_us - now : uint64_t(0));
        // How long the adapter has been in, up to the point from which it counts
        // as in for too long (it only grows until the operator plugs it again).
        const int64_t in_for = int64_t(now) - int64_t(s.adapter_in_since_us);
        append(in_for > int64_t(ReplugAfterMs) * 1000 ? int64_t(ReplugAfterMs) * 1000 + 1 : in_for);
        append(int64_t(sim::CallCount(sim::Call::SetLatencyTimer) - s.cycles_before) - int64_t(s.seen.pages));
        for (bool flag : {s.page_done, s.page_error, s.page_up_to_date, s.adapter_line, bool(s.on_failure)})
            append(flag);
        append(s.seen.up_to_date_pages);
        append(s.seen.done_units);
    }

private:
    struct State {
        std::vector<Unit> units;
        size_t current = 0;
        bool connected = false;
        uint64_t busy_until_us = 0;
        uint64_t adapter_in_since_us = 0;
        uint32_t cycles_before = 0;
        bool page_done = false, page_error = false, page_up_to_date = false, adapter_line = false;
        Seen seen;
        std::function<void()> on_failure;
    };

    static void Arm(const std::shared_ptr<State>& state, uint64_t at_ms) {
        sim::At(at_ms * 1000, [state, at_ms] {
            Tick(*state);
            Arm(state, at_ms + TickMs);
        });
    }

    static bool Has(const StatusLogState& log, const char* text) {
        for (const auto& line : log.lines)
            if (std::strcmp(line, text) == 0) return true;
        return false;
    }

    static void Later(State& s, std::function<void()> action) {
        const uint64_t at = sim::NowUs() + ReactMs * 1000ull;
        s.busy_until_us = at + 1;
        sim::At(at, std::move(action));
    }

    static void Failed(State& s, const char* what) {
        if (!s.seen.failed) {
            s.seen.failed = true;
            std::snprintf(s.seen.first_failure, sizeof s.seen.first_failure, "%s", what);
            s.seen.echo_skipped = EchoSkip != 0;
        }
        if (s.on_failure) s.on_failure();
    }
    // The line above the failure line: what the cycle failed on.
    static const char* FailedOn(const StatusLogState& log) {
        for (int k = 1; k < StatusLineCount; ++k)
            if (std::strcmp(log.lines[k], msg::UpdateError) == 0) return log.lines[k - 1];
        return msg::UpdateError;
    }

    static void Tick(State& s) {
        const StatusLogState log = StatusSnapshot();
        const uint64_t now = sim::NowUs();

        // A new cycle: the log was emptied, and what the one before showed is gone.
        const uint32_t cycles = sim::CallCount(sim::Call::SetLatencyTimer) - s.cycles_before;
        while (s.seen.pages < cycles) {
            ++s.seen.pages;
            const bool retry = !s.page_done;
            s.page_done = s.page_error = s.page_up_to_date = false;
            if (retry) {
                ++s.seen.retry_pages;
                Failed(s, "(no message: a new cycle began)");
            }
        }

        if (!s.page_done && Has(log, msg::UpdateDone)) {
            s.page_done = true;
            if (s.seen.done_page == 0) s.seen.done_page = s.seen.pages;
            ++s.seen.done_units;
            const Unit& unit = s.units[s.current];
            if (!UnitVerified(unit)) (LooksSingle(unit) ? s.seen.looked_single : s.seen.wrong_done) = true;
        }
        if (!s.page_error && Has(log, msg::UpdateError)) {
            s.page_error = true;
            // The failure path's removal wait and the next cycle follow: that
            // next page is part of this failure.
            s.page_done = true;
            ++s.seen.error_lines;
            Failed(s, FailedOn(log));
        }
        // Only a cycle that failed after "Device is up to date" counts: behind a
        // bridge the line is logged too, and the cycle goes on.
        if (!s.page_up_to_date && s.page_error && Has(log, msg::UpToDate)) {
            s.page_up_to_date = true;
            if (++s.seen.up_to_date_pages >= UpToDateRetriesSeen) {
                // Nothing new can happen: every retry ends the same way.
                s.seen.settled = true;
                sim::SetTimeLimitMs(now / 1000 + 1);
            }
        }

        if (now < s.busy_until_us) return;
        const Unit unit = s.units[s.current];
        if (s.connected && Has(log, msg::Disconnect)) {
            s.connected = false;
            Later(s, [unit] { Disconnect(unit); });
            if (s.current + 1 < s.units.size()) ++s.current;
            return;
        }
        if (s.connected && Has(log, msg::UpdateError)) {
            s.connected = false;
            Later(s, [unit] { Disconnect(unit); });
            return;
        }
        const char* current = log.lines[log.full ? StatusLineCount - 1 : log.index];
        if (!s.connected && std::strncmp(current, msg::ReconnectStart, 24) == 0) {
            s.connected = true;
            Later(s, [unit] { Connect(unit); });
            return;
        }
        const bool adapter_line = Has(log, msg::InsertAdapter) || Has(log, msg::AdapterInvalid);
        if (adapter_line && !s.adapter_line) {
            ++s.seen.adapter_lines;
            Failed(s, "(the adapter would not open)");
        }
        s.adapter_line = adapter_line;
        if (adapter_line) {
            if (!sim::AdapterPlugged()) {
                Later(s, [] { sim::PlugAdapter(true); });
                s.adapter_in_since_us = now + ReactMs * 1000ull;
            } else if (now - s.adapter_in_since_us > ReplugAfterMs * 1000ull) {
                ++s.seen.adapter_replugs;
                sim::PlugAdapter(false);
                Later(s, [] { sim::PlugAdapter(true); });
                s.adapter_in_since_us = now + ReactMs * 1000ull;
            }
        }
    }

    std::shared_ptr<State> state_;
};

inline std::string Describe(const Operator::Seen& seen) {
    std::ostringstream out;
    out << "cycles " << seen.pages << ", first done in cycle " << seen.done_page << ", units done " << seen.done_units
        << ", failure lines " << seen.error_lines << ", cycles begun again " << seen.retry_pages
        << ", adapter lines " << seen.adapter_lines << ", up-to-date cycles " << seen.up_to_date_pages << ", adapter replugs " << seen.adapter_replugs
        << (seen.wrong_done ? ", DONE WITH A WRONG FLASH" : "") << (seen.looked_single ? ", device behind not reached" : "")
        << (seen.settled ? ", settled" : "");
    if (seen.failed)
        out << ", first failure after \"" << seen.first_failure << "\""
            << (seen.echo_skipped ? " with the echo skipped" : "");
    return out.str();
}

// --- The fixture ------------------------------------------------------------------

struct WorkerEnd {
    bool returned = false;  // false: the bound on virtual time ended the run
};

class FaultsTest : public update_test::UpdateTest {
protected:
    void Prepare() override {
        byte_faults_.clear();
        sim::SetByteFault([this](sim::Direction direction, uint8_t& value) {
            for (auto& fault : byte_faults_)
                if (!fault(direction, value)) return false;
            return true;
        });
    }

    // Faults on every byte in flight, in the order added; false drops the byte.
    void OnByte(sim::ByteFault fault) { byte_faults_.push_back(std::move(fault)); }

    // The worker with the adapter in and the first unit on the bench, until it
    // returns or limit_ms of virtual time have passed.
    WorkerEnd RunWorker(uint64_t limit_ms) {
        sim::SetTimeLimitMs(sim::NowUs() / 1000 + limit_ms);
        WorkerEnd end;
        try {
            UpdateWorker(reinterpret_cast<void*>(1));
            end.returned = true;
        } catch (const sim::TimeLimitReached&) {
        }
        return end;
    }

    // A new bench for the same devices, as a technician gets by swapping the
    // adapter and starting the program again: a fresh world and program, and the
    // devices 0 to count - 1 added again (with the same ids) holding what they
    // hold now, nothing plugged in.
    void CarryDevicesIntoAFreshWorld(int count) {
        std::vector<sim::DeviceConfig> configs;
        for (int id = 0; id < count; ++id) {
            const sim::DeviceView& d = sim::Device(id);
            sim::DeviceConfig config;
            config.identity = d.identity;
            config.flash = d.flash;
            config.application_valid = d.application_valid;
            configs.push_back(config);
        }
        Restart();
        for (const sim::DeviceConfig& config : configs) sim::AddDevice(config);
    }

    // How a run that met a fault ended, from what the operator saw and what the
    // devices hold. fault_page is the page on which the fault struck (0: it
    // struck nowhere, or the run had none); units from first on were on the bench.
    static Outcome Judge(const WorkerEnd& end, const Operator::Seen& seen, const std::vector<Unit>& units,
                         uint32_t fault_page, size_t first = 0) {
        if (seen.wrong_done) return Outcome::Wrong;
        if (end.returned) {
            if (seen.done_units != units.size() - first) return Outcome::Wrong;
            if (fault_page != 0 && seen.done_page <= fault_page) return Outcome::Wrong;
            bool all_verified = true, single = false;
            for (size_t u = first; u < units.size(); ++u) {
                const bool as_single = LooksSingle(units[u]);
                single = single || as_single;
                all_verified = all_verified && (UnitVerified(units[u]) || as_single);
            }
            if (!all_verified) return Outcome::Wrong;
            if (single) return Outcome::LookedSingle;
            return seen.failed ? Outcome::RetriedThenDone : Outcome::DoneAtOnce;
        }
        if (!seen.settled) return Outcome::Wrong;  // stuck
        // Every retry says "Device is up to date": right only when every device of
        // the unit on the bench does hold the package (finding 1); a device still
        // waiting for it would never get it.
        const size_t at = first + seen.done_units;
        return at < units.size() && UnitVerified(units[at]) ? Outcome::RetriedUpToDate : Outcome::Wrong;
    }

    std::vector<sim::ByteFault> byte_faults_;
};

}  // namespace faults_test
