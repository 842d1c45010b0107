// Many runs of the fault campaign at once: spread over child processes where the
// platform can fork, one after another elsewhere.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <functional>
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

}  // namespace faults_test
