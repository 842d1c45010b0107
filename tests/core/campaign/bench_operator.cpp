// The technician at the fault campaign's bench: its look at the log every
// TickMs, its reactions, and its state as bytes for saved copies.
#include "bench_operator.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "tests/core/messages.h"

namespace faults_test {

namespace {

bool Has(const StatusLogState& log, const char* text) {
    for (const auto& line : log.lines)
        if (std::strcmp(line, text) == 0) return true;
    return false;
}

// The line above the failure line: what the cycle failed on.
const char* FailedOn(const StatusLogState& log) {
    for (int k = 1; k < StatusLineCount; ++k)
        if (std::strcmp(log.lines[k], msg::UpdateError) == 0) return log.lines[k - 1];
    return msg::UpdateError;
}

}  // namespace

void Operator::Start(std::vector<Unit> units, size_t first) {
    state_ = std::make_shared<State>();
    state_->units = std::move(units);
    state_->current = first;
    state_->connected = true;  // the first unit is on the bench when the run starts
    state_->cycles_before = sim::CallCount(sim::Call::SetLatencyTimer);
    Arm(state_, sim::NowUs() / 1000 + TickMs);
}

void Operator::AppendState(Bytes& out) const {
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
    append(s.settles ? s.seen.up_to_date_pages : 0);
    append(s.seen.done_units);
    // Reactions under way: the world keeps only their times, the operator what
    // each one does.
    append(uint64_t(s.pending.size()));
    for (const Pending& p : s.pending) {
        append(p.reaction);
        append(uint64_t(p.unit));
        append(p.at_us > now ? p.at_us - now : uint64_t(0));
    }
}

size_t Operator::PendingEvents() const { return 1 + state_->pending.size(); }

void Operator::Arm(const std::shared_ptr<State>& state, uint64_t at_ms) {
    sim::At(at_ms * 1000, [state, at_ms] {
        Tick(*state);
        Arm(state, at_ms + TickMs);
    });
}

void Operator::Later(State& s, Reaction reaction, std::function<void()> action) {
    const uint64_t at = sim::NowUs() + ReactMs * 1000ull;
    s.busy_until_us = at + 1;
    s.pending.push_back({reaction, s.current, at});
    State* state = &s;
    sim::At(at, [state, action] {
        state->pending.erase(state->pending.begin());
        action();
    });
}

void Operator::Failed(State& s, const char* what) {
    if (!s.seen.failed) {
        s.seen.failed = true;
        std::snprintf(s.seen.first_failure, sizeof s.seen.first_failure, "%s", what);
        s.seen.echo_skipped = EchoSkip != 0;
    }
    if (s.on_failure) s.on_failure();
}

void Operator::Tick(State& s) {
    const StatusLogState log = StatusSnapshot();
    const uint64_t now = sim::NowUs();
    NoteNewCycles(s);
    NoteOutcomeLines(s, log, now);
    if (now < s.busy_until_us) return;
    if (PlugOrUnplugUnit(s, log)) return;
    TendAdapter(s, log, now);
}

// A new cycle: the log was emptied, and what the one before showed is gone.
void Operator::NoteNewCycles(State& s) {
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
}

// What the cycle's log says of its end: done, failed, failed as up to date.
void Operator::NoteOutcomeLines(State& s, const StatusLogState& log, uint64_t now) {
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
        if (++s.seen.up_to_date_pages >= UpToDateRetriesSeen && s.settles) {
            // Nothing new can happen: every retry ends the same way.
            s.seen.settled = true;
            sim::SetTimeLimitMs(now / 1000 + 1);
        }
    }
}

// The unit out when the log says so, or in at "Reconnect device please.";
// true when the operator reacted.
bool Operator::PlugOrUnplugUnit(State& s, const StatusLogState& log) {
    const Unit unit = s.units[s.current];
    if (s.connected && Has(log, msg::Disconnect)) {
        s.connected = false;
        Later(s, Reaction::Disconnect, [unit] { Disconnect(unit); });
        if (s.current + 1 < s.units.size()) ++s.current;
        return true;
    }
    if (s.connected && Has(log, msg::UpdateError)) {
        s.connected = false;
        Later(s, Reaction::Disconnect, [unit] { Disconnect(unit); });
        return true;
    }
    const char* current = log.lines[log.full ? StatusLineCount - 1 : log.index];
    if (!s.connected && std::strncmp(current, msg::ReconnectStart, 24) == 0) {
        s.connected = true;
        Later(s, Reaction::Connect, [unit] { Connect(unit); });
        return true;
    }
    return false;
}

// The adapter in when the log asks for it, or out and in again when it is in
// but has not opened for ReplugAfterMs.
void Operator::TendAdapter(State& s, const StatusLogState& log, uint64_t now) {
    const bool adapter_line = Has(log, msg::InsertAdapter) || Has(log, msg::AdapterInvalid);
    if (adapter_line && !s.adapter_line) {
        ++s.seen.adapter_lines;
        Failed(s, "(the adapter would not open)");
    }
    s.adapter_line = adapter_line;
    if (!adapter_line) return;
    if (!sim::AdapterPlugged()) {
        Later(s, Reaction::PlugAdapter, [] { sim::PlugAdapter(true); });
        s.adapter_in_since_us = now + ReactMs * 1000ull;
    } else if (now - s.adapter_in_since_us > ReplugAfterMs * 1000ull) {
        ++s.seen.adapter_replugs;
        sim::PlugAdapter(false);
        Later(s, Reaction::PlugAdapter, [] { sim::PlugAdapter(true); });
        s.adapter_in_since_us = now + ReactMs * 1000ull;
    }
}

std::string Describe(const Operator::Seen& seen) {
    std::ostringstream out;
    out << "cycles " << seen.pages << ", first done in cycle " << seen.done_page << ", units done " << seen.done_units
        << ", failure lines " << seen.error_lines << ", cycles begun again " << seen.retry_pages
        << ", adapter lines " << seen.adapter_lines << ", up-to-date cycles " << seen.up_to_date_pages
        << ", adapter replugs " << seen.adapter_replugs << (seen.wrong_done ? ", DONE WITH A WRONG FLASH" : "")
        << (seen.looked_single ? ", device behind not reached" : "") << (seen.settled ? ", settled" : "");
    if (seen.failed)
        out << ", first failure after \"" << seen.first_failure << "\""
            << (seen.echo_skipped ? " with the echo skipped" : "");
    return out.str();
}

}  // namespace faults_test
