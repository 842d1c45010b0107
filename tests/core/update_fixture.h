// Helpers for the firmware update tests: made-up images and catalogues, the
// built-in images walked as the device sees them, and a recorder of the status
// log's lines across a whole update cycle.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "sim/device_frames.h"
#include "tests/core/messages.h"

namespace update_test {

using sim::Bytes;
using Rows = std::vector<std::string>;

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --- Made-up images -----------------------------------------------------------

// A 16-byte image header: tag, five zeros, hw_id, b_code, s_version, four 0xFF.
inline Bytes ImageHeader(uint8_t tag, uint16_t hw_id, uint16_t b_code, uint16_t s_version) {
    return {tag,
            0,
            0,
            0,
            0,
            0,
            static_cast<uint8_t>(hw_id),
            static_cast<uint8_t>(hw_id >> 8),
            static_cast<uint8_t>(b_code),
            static_cast<uint8_t>(b_code >> 8),
            static_cast<uint8_t>(s_version),
            static_cast<uint8_t>(s_version >> 8),
            0xFF,
            0xFF,
            0xFF,
            0xFF};
}

// A stream entry that carries a payload (types 1 to 5).
inline Bytes Entry(uint8_t type, const Bytes& payload) {
    const size_t length = payload.size();
    Bytes entry = {static_cast<uint8_t>(type | ((length >> 8) << 4)), static_cast<uint8_t>(length)};
    return entry + payload;
}

// A two-byte entry of type 6 to 15 (or 0) whose length bits say length_bits.
inline Bytes HeaderOnly(uint8_t type, uint16_t length_bits) {
    return {static_cast<uint8_t>(type | ((length_bits >> 8) << 4)), static_cast<uint8_t>(length_bits)};
}

inline Bytes EndEntry() { return {0x00, 0x00}; }

// A small request frame for made-up streams: 15 bytes, data L = 8.
inline Bytes SmallFrame(uint8_t match, uint8_t command) {
    return sim::MakeRequest(match, command, {match, command}, 8);
}

// A catalogue of the test's own, with the three parallel tables pointing into it.
// Slots left unset are empty. Keep it alive while FirmwareCatalogue points at it.
class MadeCatalogue {
public:
    void Set(int slot, const std::string& name, const Bytes& image, uint8_t minor = 0x07,
             uint8_t major = 0x01) {
        names_[slot] = name;
        images_[slot] = image;
        versions_[slot][0] = minor;
        versions_[slot][1] = major;
        used_[slot] = true;
    }
    void Use() {
        for (int k = 0; k < CatalogueSlots; ++k) {
            tables_.model_name[k] = used_[k] ? names_[k].c_str() : nullptr;
            tables_.version[k] = used_[k] ? versions_[k] : nullptr;
            tables_.image[k] = used_[k] ? images_[k].data() : nullptr;
        }
        FirmwareCatalogue = &tables_;
    }

private:
    std::string names_[CatalogueSlots];
    Bytes images_[CatalogueSlots];
    uint8_t versions_[CatalogueSlots][4] = {};
    bool used_[CatalogueSlots] = {};
    FirmwareCatalogueTables tables_ = {};
};

// --- The built-in images as the device sees them ------------------------------

struct StreamEntry {
    uint8_t type;
    Bytes payload;  // types 1 to 5
};

// The entries of an image before its end entry, walked apart from the program's
// own walk (types 1 to 5 carry a payload, 6 to 15 are two bytes, 0 ends).
inline std::vector<StreamEntry> WalkImage(const uint8_t* image) {
    std::vector<StreamEntry> entries;
    const uint8_t* at = image + 16;
    for (;;) {
        const uint8_t type = at[0] & 0x0F;
        if (type == 0) break;
        if (type > 5) {
            entries.push_back({type, {}});
            at += 2;
            continue;
        }
        const size_t length = static_cast<size_t>((at[0] >> 4) << 8) | at[1];
        entries.push_back({type, Bytes(at + 2, at + 2 + length)});
        at += 2 + length;
    }
    return entries;
}

inline Bytes StoredFrame(const uint8_t* stored) { return Bytes(stored + 2, stored + 2 + stored[1]); }

// The frames a device received, from the nth on.
inline std::vector<Bytes> FramesOf(int device, size_t from = 0) {
    std::vector<Bytes> frames;
    const auto& received = sim::DeviceFrames(device);
    for (size_t k = from; k < received.size(); ++k) frames.push_back(received[k].bytes);
    return frames;
}

inline uint32_t CommandCount(int device, uint8_t command) {
    uint32_t n = 0;
    for (const auto& frame : sim::DeviceFrames(device)) n += frame.bytes.size() > 2 && frame.bytes[2] == command;
    return n;
}

// The "ID" line of a device made by sim::AddModelDevice.
inline std::string ModelIdLine(uint16_t hw_id, uint16_t s_version, uint16_t b_code = sim::ModelBCode) {
    return msg::IdentityLine(16, 32, hw_id, b_code, s_version);
}

inline std::string ProgressLine(int percent) {
    char line[64];
    std::snprintf(line, sizeof line, msg::ProgressPattern, percent);
    return line;
}

// The slot that StatusSetLine writes: the row below the last added line, or the
// bottom row once the log is full.
inline std::string CurrentLine() {
    const StatusLogState log = StatusSnapshot();
    return log.lines[log.full ? StatusLineCount - 1 : log.index];
}

inline bool StartsWith(const std::string& text, const char* start) { return text.rfind(start, 0) == 0; }

// --- The status log over a whole run ------------------------------------------

// Records what the log showed, row by row, as pages that each begin with a clear.
// It samples the log every millisecond of virtual time (the program changes the
// log only between its sleeps, and every sleep lasts at least 1 ms) and whenever
// Sample is called; a sample is taken only when the log asked for a repaint since
// the last one, so MainWindow must be set. Each page lists every text that a row
// of the log was seen to hold, in the order seen, with its time. A line that was
// replaced before the next sleep (a blank line under a progress line on a full
// log) is not seen, as it never reached the screen.
class LogRecorder {
public:
    struct Seen {
        uint64_t at_us;
        std::string text;
    };
    struct Page {
        uint64_t at_us;  // when the page was first seen
        std::vector<Seen> seen;
    };

    void Start() {
        state_ = std::make_shared<State>();
        Arm(state_, sim::NowUs() / 1000 + 1);
        Sample();
    }
    void Sample() { Take(*state_); }
    const std::vector<Page>& Pages() const { return state_->pages; }

    // A page's texts without the progress and reconnect lines and the blank rows:
    // the steps of the cycle, in order.
    static Rows Steps(const Page& page) {
        Rows steps;
        for (const Seen& seen : page.seen) {
            if (seen.text.empty() || StartsWith(seen.text, msg::ProgressStart) ||
                StartsWith(seen.text, msg::ReconnectStart)) {
                continue;
            }
            steps.push_back(seen.text);
        }
        return steps;
    }
    // The percentages of the page's progress lines, in the order seen.
    static std::vector<int> Progress(const Page& page) {
        std::vector<int> percents;
        for (const Seen& seen : page.seen) {
            int percent = -1;
            if (std::sscanf(seen.text.c_str(), "Programming, please wait (%d%%)", &percent) == 1) {
                percents.push_back(percent);
            }
        }
        return percents;
    }
    static uint64_t TimeOf(const Page& page, const std::string& text) {
        for (const Seen& seen : page.seen)
            if (seen.text == text) return seen.at_us;
        return UINT64_MAX;
    }

private:
    struct State {
        bool have = false;
        uint32_t repaints = 0;
        StatusLogState last = {};
        size_t base = 0;   // absolute row of slot 0
        Rows rows;         // the latest text of every absolute row of the page
        std::vector<Page> pages;
    };

    static void Arm(const std::shared_ptr<State>& state, uint64_t at_ms) {
        sim::At(at_ms * 1000, [state, at_ms] {
            Take(*state);
            Arm(state, at_ms + 1);
        });
    }

    // Slots in use: the added lines, and the current line when it holds a text.
    static int Used(const StatusLogState& log) {
        if (log.full) return StatusLineCount;
        return log.lines[log.index][0] != '\0' ? log.index + 1 : log.index;
    }

    static void Take(State& state) {
        const uint32_t repaints = sim::RepaintRequests();
        if (state.have && repaints == state.repaints) return;
        const uint32_t writes = repaints - state.repaints;
        const StatusLogState log = StatusSnapshot();
        const uint64_t now = sim::NowUs();
        bool same_page = state.have;
        size_t base = 0;
        if (state.have) {
            const StatusLogState& last = state.last;
            // Lines added before the last sample that cannot have changed since,
            // unless they scrolled away: all but the bottom row or the current line.
            const int fixed = last.full ? StatusLineCount - 1 : last.index;
            if (!log.full) {
                same_page = !last.full && log.index >= last.index;
                for (int k = 0; same_page && k < fixed; ++k) {
                    same_page = std::string(log.lines[k]) == last.lines[k];
                }
            } else {
                // The fewest scrolls that fit what stayed in view; each scroll is one
                // write of the log.
                same_page = false;
                for (uint32_t shift = 0; shift <= writes && shift <= StatusLineCount; ++shift) {
                    bool fits = true;
                    for (int k = static_cast<int>(shift); fits && k < fixed; ++k) {
                        fits = std::string(log.lines[k - shift]) == last.lines[k];
                    }
                    if (fits) {
                        same_page = true;
                        base = state.base + shift;
                        break;
                    }
                }
            }
        }
        if (!same_page) {
            state.pages.push_back(Page{now, {}});
            state.rows.clear();
            base = 0;
        }
        Page& page = state.pages.back();
        const int used = Used(log);
        for (int k = 0; k < used; ++k) {
            const size_t row = base + k;
            const std::string text = log.lines[k];
            if (row >= state.rows.size()) {
                state.rows.resize(row + 1);
                state.rows[row] = text;
                page.seen.push_back(Seen{now, text});
            } else if (state.rows[row] != text) {
                state.rows[row] = text;
                page.seen.push_back(Seen{now, text});
            }
        }
        state.have = true;
        state.repaints = repaints;
        state.last = log;
        state.base = base;
    }

    std::shared_ptr<State> state_;
};

// --- The fixture ----------------------------------------------------------------

class UpdateTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // A window handle, so that every write of the log asks for a repaint and
        // the recorders can tell how many writes there were.
        MainWindow = &window_;
        listeners_.clear();
        sim::OnProgramWrite([this](const Bytes& written) {
            for (auto& listener : listeners_) listener(written);
        });
        Prepare();
    }
    // What a fixture sets up on top, at the start of each test and of each Restart.
    virtual void Prepare() {}
    // A fresh world and a program as it is at start, for each case of a table.
    void Restart() { UpdateTest::SetUp(); }
    void TearDown() override {
        sim::Reset();
        listeners_.clear();
        CoreTest::TearDown();
    }

    // Called at every write of the program, in the order added.
    void OnWrite(std::function<void(const Bytes&)> listener) { listeners_.push_back(std::move(listener)); }

    // The first write at or after at_us, or null.
    static const sim::ProgramWrite* FirstWriteFrom(uint64_t at_us) {
        for (const auto& write : sim::ProgramWrites())
            if (write.at_us >= at_us) return &write;
        return nullptr;
    }

    static bool IsProbe(const Bytes& bytes) { return bytes == Bytes{0x35, 0x3A, 0xF0, 0x01, 0x64}; }

private:
    char window_ = 0;
    std::vector<std::function<void(const Bytes&)>> listeners_;
};

}  // namespace update_test
