// Many runs of the fault campaign at once: spread over child processes where the
// platform can fork, one after another elsewhere; and runs that share their
// beginnings, each forked off where it leaves the others (Branches).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__has_include)
#if __has_include(<sys/wait.h>) && __has_include(<unistd.h>)
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#define FAULTS_RUN_IN_CHILDREN 1
#endif
#endif

namespace faults_test {

#ifdef FAULTS_RUN_IN_CHILDREN
namespace run_many {

// What a child sends for each run it made: the run's index and its record.
template <typename Record>
struct Message {
    uint64_t index;
    Record record;
};

struct Child {
    pid_t pid;
    int from;
};

inline unsigned Workers(size_t count) {
    unsigned workers = std::thread::hardware_concurrency();
    if (workers == 0) workers = 2;
    if (workers > 16) workers = 16;
    if (workers > count) workers = unsigned(count);
    return workers;
}

// Writes all of size bytes; false once the pipe is closed.
inline bool WriteAll(int to, const void* bytes, size_t size) {
    const char* at = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t n = write(to, at, size);
        if (n <= 0) return false;
        at += n;
        size -= size_t(n);
    }
    return true;
}

// Reads all of size bytes; false at the pipe's end.
inline bool ReadAll(int from, void* bytes, size_t size) {
    char* at = static_cast<char*>(bytes);
    while (size > 0) {
        const ssize_t n = read(from, at, size);
        if (n <= 0) return false;
        at += n;
        size -= size_t(n);
    }
    return true;
}

// Worker w of workers: the runs w, w + workers, ..., each record sent as it is made.
template <typename Record>
[[noreturn]] void ServeRuns(int to, unsigned w, unsigned workers, size_t count,
                            const std::function<Record(size_t)>& body) {
    for (size_t i = w; i < count; i += workers) {
        const Message<Record> message{i, body(i)};
        if (!WriteAll(to, &message, sizeof message)) _exit(1);
    }
    _exit(0);
}

// Forks the workers, as many as it can of those planned.
template <typename Record>
std::vector<Child> SpawnWorkers(unsigned workers, size_t count, const std::function<Record(size_t)>& body) {
    std::vector<Child> children;
    std::fflush(nullptr);
    for (unsigned w = 0; w < workers; ++w) {
        int fds[2];
        if (pipe(fds) != 0) break;
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            ServeRuns(fds[1], w, workers, count, body);
        }
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            break;
        }
        children.push_back({pid, fds[0]});
    }
    return children;
}

// Every record a worker sent, until its pipe ends; then the worker's end.
template <typename Record>
void CollectRecords(const Child& child, std::vector<std::pair<bool, Record>>& records) {
    Message<Record> message;
    while (ReadAll(child.from, &message, sizeof message))
        if (message.index < records.size()) records[message.index] = {true, message.record};
    close(child.from);
    int status = 0;
    waitpid(child.pid, &status, 0);
}

// Stops workers whose records are not wanted: their next write finds the pipe closed.
inline void StopWorkers(const std::vector<Child>& children) {
    for (const Child& child : children) {
        close(child.from);
        int status = 0;
        waitpid(child.pid, &status, 0);
    }
}

}  // namespace run_many
#endif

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
    const unsigned workers = run_many::Workers(count);
    const std::vector<run_many::Child> children = run_many::SpawnWorkers(workers, count, body);
    if (children.size() == workers) {
        for (const run_many::Child& child : children) run_many::CollectRecords(child, records);
        return records;
    }
    // Fewer children than planned: stop those there are and run everything here.
    run_many::StopWorkers(children);
#endif
    for (size_t i = 0; i < count; ++i) records[i] = {true, body(i)};
    return records;
}

#ifdef FAULTS_RUN_IN_CHILDREN
// Runs that share their beginnings: each leader plays from a fresh world and,
// at every point where one of the runs branches off, forks a copy of itself in
// which that run goes on (Branch), so that no run plays again what it shares
// with the others. As many copies play at once as the process has cores; each
// leaves its record (Finish) in memory the processes share.
template <typename Record>
class Branches {
public:
    explicit Branches(size_t count, unsigned workers) : count_(count), workers_(workers) {
        static_assert(std::is_trivially_copyable<Record>::value, "records live in shared memory");
        void* at = mmap(nullptr, sizeof(Shared) + count * sizeof(Slot), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (at != MAP_FAILED) shared_ = new (at) Shared;
    }
    ~Branches() {
        if (shared_ != nullptr) munmap(shared_, sizeof(Shared) + count_ * sizeof(Slot));
    }
    bool Ready() const { return shared_ != nullptr; }

    // A copy of this process in which run index goes on: true in the copy, which
    // ends with Finish. Waits while every worker is busy.
    bool Branch(size_t index) {
        while (ReapOne(false)) {
        }
        while (shared_->busy.load() >= int(workers_)) {
            if (!ReapOne(true)) usleep(1000);  // the other leaders' copies
        }
        shared_->busy.fetch_add(1);
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            children_ = 0;
            index_ = index;
            return true;
        }
        if (pid < 0) shared_->busy.fetch_sub(1);
        else ++children_;
        return false;
    }

    // Runs wait() with this copy's worker given back for the time, so that
    // another copy plays meanwhile; wait's result.
    template <typename Wait>
    bool Idle(const Wait& wait) {
        shared_->busy.fetch_sub(1);
        const bool result = wait();
        shared_->busy.fetch_add(1);
        return result;
    }

    // The record of the run this copy plays; ends the copy.
    [[noreturn]] void Finish(const Record& record) {
        Slot& slot = Slots()[index_];
        slot.record = record;
        slot.done.store(1, std::memory_order_release);
        std::fflush(nullptr);
        _exit(0);
    }

    // Runs lead(l) for each leader in a process of its own, and waits until every
    // leader and every copy has ended: each run's record, or none for a run whose
    // copy died or never branched off.
    std::vector<std::pair<bool, Record>> Run(size_t leaders, const std::function<void(size_t)>& lead) {
        std::vector<std::pair<bool, Record>> records(count_, {false, Record{}});
        if (shared_ == nullptr) return records;
        std::vector<pid_t> pids;
        for (size_t l = 0; l < leaders; ++l) {
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                lead(l);
                while (ReapOne(true)) {
                }
                std::fflush(nullptr);
                _exit(0);
            }
            if (pid > 0) pids.push_back(pid);
        }
        for (pid_t pid : pids) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
        for (size_t i = 0; i < count_; ++i)
            if (Slots()[i].done.load(std::memory_order_acquire)) records[i] = {true, Slots()[i].record};
        return records;
    }

private:
    struct Shared {
        std::atomic<int> busy{0};
    };
    struct Slot {
        std::atomic<uint32_t> done;
        Record record;
    };
    Slot* Slots() { return reinterpret_cast<Slot*>(shared_ + 1); }

    // One of this process's copies that has ended, waiting for one if block;
    // false when none has (or there is none).
    bool ReapOne(bool block) {
        if (children_ == 0) return false;
        int status = 0;
        const pid_t pid = waitpid(-1, &status, block ? 0 : WNOHANG);
        if (pid <= 0) return false;
        --children_;
        shared_->busy.fetch_sub(1);
        return true;
    }

    size_t count_;
    unsigned workers_;
    Shared* shared_ = nullptr;
    size_t children_ = 0;  // this process's copies still playing
    size_t index_ = 0;     // in a copy: its run
};
#endif

}  // namespace faults_test
