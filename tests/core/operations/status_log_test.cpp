// The status log: filling, scrolling, the current line, the length limit, clear,
// repaint requests, and a paint copying the slots while the worker writes.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/status_log.h"
#include "host/host.h"
#include "sim/sim.h"
#include "tests/core/messages.h"

namespace {

// Drives the status log through its add, set and clear calls and checks the ten slots, the index,
// the full flag and the repaint count that result. Adding moves the index on until the last slot
// is taken and scrolls from then on, while setting rewrites the current slot in place. The tests
// read the log through snapshots, so they look at a copy and not at the live slots. The log and
// MainWindow are global state, which is why the fixture resets both before each test. The last
// test runs a writer thread against a reader to check that each copy is consistent.
class StatusLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Reset();
        // Comes before StatusClear, since a clear with a window set would itself ask for a
        // repaint.
        MainWindow = nullptr;
        StatusClear();
    }
    void TearDown() override { MainWindow = nullptr; }

    // Each call takes a fresh snapshot, so rows that are to be compared with one another should
    // come from one call.
    static std::vector<std::string> Rows() {
        const StatusLogState log = StatusSnapshot();
        std::vector<std::string> rows;
        for (const auto& line : log.lines) rows.emplace_back(line);
        return rows;
    }
    static std::string Line(int i) { return "line " + std::to_string(i); }
};

TEST_F(StatusLogTest, TenAddsFillTheSlotsAndTheTenthSetsFull) {
    for (int i = 0; i < 9; ++i) StatusAddLine(Line(i).c_str());
    StatusLogState log = StatusSnapshot();
    EXPECT_EQ(log.index, 9);
    // The index is 9 after nine adds and also after ten, so only full tells a free last slot from
    // a used one.
    EXPECT_EQ(log.full, 0u) << "the add into slot 8 must not set full";

    StatusAddLine(Line(9).c_str());
    log = StatusSnapshot();
    EXPECT_EQ(log.index, 9);
    EXPECT_NE(log.full, 0u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Rows()[i], Line(i));
}

TEST_F(StatusLogTest, AddsOnAFullLogScrollOneRowEach) {
    for (int i = 0; i < 13; ++i) StatusAddLine(Line(i).c_str());
    const auto rows = Rows();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(rows[i], Line(i + 3));
    EXPECT_EQ(StatusSnapshot().index, 9);
}

TEST_F(StatusLogTest, LengthLimitAt259Characters) {
    struct Case {
        size_t length;
        bool stored;
    };
    const Case cases[] = {{0, true}, {1, true}, {258, true}, {259, true}, {260, false}, {400, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        StatusClear();
        StatusAddLine("before");
        const std::string text(c.length, 'x');
        const uint32_t repaints = sim::RepaintRequests();
        // Set only after the first add and the count, so that just the two calls below can raise
        // it.
        MainWindow = reinterpret_cast<void*>(0x1234);
        StatusAddLine(text.c_str());
        StatusSetLine(text.c_str());
        MainWindow = nullptr;
        const StatusLogState log = StatusSnapshot();
        if (c.stored) {
            // The add fills slot 1 and moves the index to 2; the set then writes slot 2 and leaves
            // the index there.
            EXPECT_EQ(std::string(log.lines[1]), text);
            EXPECT_EQ(log.index, 2);
            EXPECT_EQ(sim::RepaintRequests(), repaints + 2);
        } else {
            EXPECT_EQ(std::string(log.lines[0]), "before");
            EXPECT_EQ(std::string(log.lines[1]), "");
            EXPECT_EQ(log.index, 1);
            EXPECT_EQ(sim::RepaintRequests(), repaints) << "a refused text asks for no repaint";
        }
    }
}

TEST_F(StatusLogTest, RefusedLineOnAFullLogMovesNothing) {
    for (int i = 0; i < 10; ++i) StatusAddLine(Line(i).c_str());
    const auto before = Rows();
    StatusAddLine(std::string(300, 'y').c_str());
    EXPECT_EQ(Rows(), before) << "the oldest line must not be lost, nor the newest doubled";
}

TEST_F(StatusLogTest, CurrentLineOnALogThatIsNotFull) {
    StatusSetLine("current after clear");
    EXPECT_EQ(Rows()[0], "current after clear");
    // Setting does not move the index, so slot 0 holds text while the log still counts as having
    // no added line.
    EXPECT_EQ(StatusSnapshot().index, 0);

    StatusAddLine("first");
    StatusSetLine("spinner /");
    StatusSetLine("spinner -");
    auto rows = Rows();
    EXPECT_EQ(rows[0], "first");
    EXPECT_EQ(rows[1], "spinner -");
    EXPECT_EQ(StatusSnapshot().index, 1);

    StatusAddLine("outcome");
    rows = Rows();
    EXPECT_EQ(rows[1], "outcome") << "the next add writes over the current line";
    EXPECT_EQ(rows[2], "");
}

TEST_F(StatusLogTest, CurrentLineOnAFullLogReplacesTheNewestThenMovesUp) {
    for (int i = 0; i < 10; ++i) StatusAddLine(Line(i).c_str());
    StatusSetLine("progress");
    auto rows = Rows();
    EXPECT_EQ(rows[9], "progress");
    EXPECT_EQ(rows[8], Line(8));

    StatusAddLine("next");
    rows = Rows();
    EXPECT_EQ(rows[8], "progress");
    EXPECT_EQ(rows[9], "next");
    EXPECT_EQ(rows[0], Line(1));
}

TEST_F(StatusLogTest, EmptyTextTakesASlot) {
    StatusAddLine("a");
    StatusAddLine("");
    StatusAddLine("b");
    const auto rows = Rows();
    EXPECT_EQ(rows[1], "");
    EXPECT_EQ(rows[2], "b");
    // An empty row looks like an unused slot; the index of 3 shows that the empty text was
    // counted.
    EXPECT_EQ(StatusSnapshot().index, 3);
}

TEST_F(StatusLogTest, ControlCharactersAreStoredUnchanged) {
    StatusAddLine(msg::CharsFailed);
    EXPECT_EQ(Rows()[0], msg::CharsFailed);
}

TEST_F(StatusLogTest, ClearEmptiesAFullLog) {
    for (int i = 0; i < 12; ++i) StatusAddLine(Line(i).c_str());
    StatusClear();
    const StatusLogState log = StatusSnapshot();
    EXPECT_EQ(log.index, 0);
    EXPECT_EQ(log.full, 0u);
    for (const auto& row : Rows()) EXPECT_EQ(row, "");
    StatusAddLine("again");
    EXPECT_EQ(Rows()[0], "again");
}

TEST_F(StatusLogTest, RepaintOnlyOnceTheWindowExists) {
    const uint32_t start = sim::RepaintRequests();
    StatusClear();
    StatusAddLine("a");
    StatusSetLine("b");
    EXPECT_EQ(sim::RepaintRequests(), start) << "no window yet, no repaint";

    MainWindow = reinterpret_cast<void*>(0x1234);
    StatusClear();
    StatusAddLine("a");
    StatusSetLine("b");
    EXPECT_EQ(sim::RepaintRequests(), start + 3);
}

// One thread writes as the worker does while another copies the slots as the
// paint does; every copied row must be one whole line that was written.
TEST_F(StatusLogTest, PaintNeverSeesATornLine) {
    MainWindow = reinterpret_cast<void*>(0x1234);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int n = 0; n < 20000; ++n) {
            const char fill = static_cast<char>('a' + n % 26);
            // Lengths run from 50 to 249, below the limit, so no write is refused. For n = 27 the
            // text is 77 times 'b'.
            const std::string text(50 + n % 200, fill);
            if (n % 3 == 0) {
                StatusSetLine(text.c_str());
            } else {
                StatusAddLine(text.c_str());
            }
            if (n % 997 == 0) StatusClear();
        }
        done = true;
    });
    int copies = 0;
    // Counting copies guarantees at least one check even when the writer finishes before the first
    // pass.
    while (!done || copies == 0) {
        const StatusLogState log = StatusSnapshot();
        ++copies;
        for (const auto& line : log.lines) {
            const size_t length = std::strlen(line);
            ASSERT_LT(length, static_cast<size_t>(StatusLineSize));
            for (size_t i = 1; i < length; ++i) ASSERT_EQ(line[i], line[0]) << "torn line";
            // Unused and cleared slots are empty and carry no letter to check.
            if (length > 0) {
                // Some write n made this line: its length 50 + n % 200 and its
                // letter n % 26 have the same parity as n.
                const size_t letter = static_cast<size_t>(line[0] - 'a');
                ASSERT_GE(length, 50u);
                ASSERT_EQ((length - 50) % 2, letter % 2) << "length and letter of different writes";
            }
        }
        ASSERT_GE(log.index, 0);
        ASSERT_LE(log.index, 9);
        // The reverse does not hold: after nine adds the index is 9 and full is still 0.
        ASSERT_TRUE(!log.full || log.index == 9);
    }
    // The writer's calls depend on MainWindow, so it may change only once that thread has ended.
    writer.join();
    MainWindow = nullptr;
}

}  // namespace
