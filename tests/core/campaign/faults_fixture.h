// The fault campaign's bench: simulated devices alone or in a bridged pair
// (bench_units.h), an operator who reacts to what the log asks for
// (bench_operator.h), the whole worker run on a bound of virtual time, and the
// judgement of each run into the tally of outcomes per fault kind that the
// campaign writes into the reliability report (campaign_tally.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_operator.h"
#include "bench_units.h"
#include "campaign_tally.h"
#include "run_many.h"
#include "update_fixture.h"
#include "tests/core/messages.h"

namespace faults_test {

using sim::Bytes;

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

    // What a unit of the bench holds when its run is over.
    struct UnitEnd {
        bool verified = false;  // every device holds the package
        bool single = false;    // taken for a single device (LooksSingle)
    };
    static UnitEnd EndOf(const Unit& unit) { return {UnitVerified(unit), LooksSingle(unit)}; }

    // How a run that met a fault ended, from what the operator saw and what the
    // devices hold. fault_page is the page on which the fault struck (0: it
    // struck nowhere, or the run had none); units from first on were on the bench.
    static Outcome Judge(const WorkerEnd& end, const Operator::Seen& seen, const std::vector<Unit>& units,
                         uint32_t fault_page, size_t first = 0) {
        std::vector<UnitEnd> ends;
        for (const Unit& unit : units) ends.push_back(EndOf(unit));
        return Judge(end, seen, ends, fault_page, first);
    }

    // The same from what each unit held at the run's end.
    static Outcome Judge(const WorkerEnd& end, const Operator::Seen& seen, const std::vector<UnitEnd>& units,
                         uint32_t fault_page, size_t first = 0) {
        if (seen.wrong_done) return Outcome::Wrong;
        if (end.returned) {
            if (seen.done_units != units.size() - first) return Outcome::Wrong;
            if (fault_page != 0 && seen.done_page <= fault_page) return Outcome::Wrong;
            bool all_verified = true, single = false;
            for (size_t u = first; u < units.size(); ++u) {
                single = single || units[u].single;
                all_verified = all_verified && (units[u].verified || units[u].single);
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
        return at < units.size() && units[at].verified ? Outcome::RetriedUpToDate : Outcome::Wrong;
    }

    std::vector<sim::ByteFault> byte_faults_;
};

}  // namespace faults_test
