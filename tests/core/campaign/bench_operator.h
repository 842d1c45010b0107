// The technician at the fault campaign's bench: reads the log, plugs units and
// the adapter as it asks, and notes what it saw of each cycle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/status_log.h"
#include "bench_units.h"

namespace faults_test {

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
    // Then the run is settled (unless NeverSettle). More than the five refusals
    // in a row of the refusal table: a device that refuses the bridge request
    // spends one cycle that says up to date on each, and only the sixth reaches
    // the device behind.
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

    void Start(std::vector<Unit> units, size_t first = 0);
    // No settling: every retry is played, however many say up to date. The
    // exploration of every state shows where retries come back to a state met
    // before instead, since its faults may make six cycles in a row say up to
    // date while a device still lacks its package (a break that fails once in
    // each of them keeps the bridge open).
    void NeverSettle() { state_->settles = false; }
    // The count of cycles that said up to date, which decides nothing once the
    // operator never settles: overwritten by the exploration's poison.
    void OverwriteUpToDateCount(uint32_t count) { state_->seen.up_to_date_pages = count; }
    const Seen& seen() const { return state_->seen; }
    // Called at every failure: a failure line, a cycle that began again without
    // the one before ending done, or an adapter that would not open.
    void OnFailure(std::function<void()> listener) { state_->on_failure = std::move(listener); }
    // What decides the operator's next reactions, as bytes with every time taken
    // from now, for comparing saved copies of a run (what it noted of the run apart
    // from that is a record): the units, where it stands, its pending reaction's
    // end, the flags of the current cycle and the up-to-date cycles that settle
    // (a record too, when it never settles).
    void AppendState(Bytes& out) const;
    // The world's events that are the operator's: its next look at the log, and
    // each reaction under way.
    size_t PendingEvents() const;

private:
    enum class Reaction : uint8_t { Disconnect, Connect, PlugAdapter };
    struct Pending {
        Reaction reaction;
        size_t unit;  // the unit the operator stood at
        uint64_t at_us;
    };
    struct State {
        std::vector<Unit> units;
        size_t current = 0;
        bool connected = false;
        uint64_t busy_until_us = 0;
        uint64_t adapter_in_since_us = 0;
        uint32_t cycles_before = 0;
        bool page_done = false, page_error = false, page_up_to_date = false, adapter_line = false;
        bool settles = true;
        Seen seen;
        std::function<void()> on_failure;
        std::vector<Pending> pending;  // in the order they play
    };

    static void Arm(const std::shared_ptr<State>& state, uint64_t at_ms);
    // One look at the log: first what it shows of the cycles, then the reaction.
    static void Tick(State& s);
    static void NoteNewCycles(State& s);
    static void NoteOutcomeLines(State& s, const StatusLogState& log, uint64_t now);
    static bool PlugOrUnplugUnit(State& s, const StatusLogState& log);
    static void TendAdapter(State& s, const StatusLogState& log, uint64_t now);
    static void Later(State& s, Reaction reaction, std::function<void()> action);
    static void Failed(State& s, const char* what);

    std::shared_ptr<State> state_;
};

std::string Describe(const Operator::Seen& seen);

}  // namespace faults_test
