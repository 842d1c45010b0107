// The exploration's search, breadth first over the states at a cycle's start.
#include "states_search.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <new>

#include "states_player.h"

namespace fault_states {

namespace {

using Clock = std::chrono::steady_clock;

template <typename T>
T* SharedArray(size_t count) {
    void* at = mmap(nullptr, sizeof(T) * count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE,
                    -1, 0);
    return at == MAP_FAILED ? nullptr : static_cast<T*>(at);
}

class Searcher {
public:
    Searcher(const Plan& plan, const faults_pairs::PlayerHooks& hooks) : plan_(plan), hooks_(hooks) {}

    Search Run() {
        start_ = last_ = Clock::now();
        search_.shared = new (SharedArray<Shared>(1)) Shared;
        search_.nodes = SharedArray<NodeRecord>(MaxNodes);
        search_.shared->edge_log = SharedArray<EdgeRecord>(MaxEdges);
        if (search_.nodes == nullptr || search_.shared->edge_log == nullptr || !store_.Open()) return search_;
        CountCalls();
        // The first state is met, and so made, by the first process.
        uint32_t begin = 0, end = 1;
        for (uint32_t depth = 0; begin < end; ++depth) {
            const bool every_edge = depth < plan_.every_edge_depth;
            TakeLevel(depth, begin, end, every_edge);
            begin = end;
            end = search_.shared->nodes.load();
        }
        Finish(begin);
        store_.Close();
        return search_;
    }

private:
    void CountCalls() {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) CountCleanCalls(plan_, search_.shared, hooks_);
        int status = 0;
        if (pid > 0) waitpid(pid, &status, 0);
    }

    bool OutOfTime() const {
        return plan_.seconds > 0 &&
               std::chrono::duration<double>(Clock::now() - start_).count() > plan_.seconds;
    }

    // Takes states begin to end - 1, every edge of each while time lasts.
    void TakeLevel(uint32_t depth, uint32_t begin, uint32_t end, bool every_edge) {
        std::map<pid_t, uint32_t> running;
        uint32_t next = begin;
        bool all_every_edge = every_edge;
        while (next < end || !running.empty()) {
            if (plan_.stop_at_first_failure && search_.shared->violations.load() != 0) next = end;
            while (next < end && search_.shared->busy.load() < int(plan_.workers)) {
                // A state that takes only its clean cycle was taken by the process
                // that reached it.
                if (search_.nodes[next].taken) {
                    all_every_edge = all_every_edge && search_.nodes[next].every_edge;
                    ++next;
                    continue;
                }
                if (OutOfTime()) search_.shared->clean_only.store(1);
                const NodeRecord& r = search_.nodes[next];
                const bool full = every_edge && !OutOfTime() &&
                                  (search_.shared->nodes.load() == 0 ||
                                   TakesEveryEdge(plan_, r.depth, r.through));
                all_every_edge = all_every_edge && full;
                const pid_t pid = Spawn(next, full);
                if (pid > 0) {
                    running[pid] = next;
                    search_.shared->busy.fetch_add(1);
                }
                ++next;
            }
            int status = 0;
            const pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid > 0) {
                if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) Died(running[pid]);
                running.erase(pid);
                search_.shared->busy.fetch_sub(1);
                continue;
            }
            if (pid < 0) break;
            usleep(2000);
            Progress(depth, next - begin - uint32_t(running.size()), end - begin);
        }
        if (all_every_edge && end > begin) search_.every_edge_levels = depth + 1;
    }

    pid_t Spawn(uint32_t node, bool every_edge) {
        Taking taking;
        taking.node = node;
        taking.every_edge = every_edge;
        if (node != 0 || search_.shared->nodes.load() != 0) PathTo(search_.nodes, node, taking.path, taking.chain);
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) TakeState(plan_, search_.shared, search_.nodes, &store_, taking, hooks_);
        return pid;
    }

    void Died(uint32_t node) {
        const uint32_t k = search_.shared->violations.fetch_add(1);
        if (k < MaxViolations) search_.shared->violation[k] = {node, CleanEdge, Verdict::Died};
    }

    void Progress(uint32_t depth, uint32_t done, uint32_t level) {
        const auto now = Clock::now();
        if (!plan_.progress || now - last_ < std::chrono::seconds(10)) return;
        last_ = now;
        const Shared& s = *search_.shared;
        std::fprintf(stderr,
                     "[%s] %.0f s: depth %u, %u of its %u states taken; %u states, %llu edges (%llu to a state met "
                     "before), %u judgements failed\n",
                     plan_.label, std::chrono::duration<double>(now - start_).count(), depth, done, level,
                     s.nodes.load(), (unsigned long long)s.edges.load(), (unsigned long long)s.edges_to_known.load(),
                     s.violations.load());
    }

    void Finish(uint32_t states) {
        search_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        search_.store_bytes = store_.UsedBytes();
        for (uint32_t id = 0; id < states; ++id) {
            const NodeRecord& r = search_.nodes[id];
            if (r.depth >= search_.at_depth.size()) search_.at_depth.resize(r.depth + 1);
            ++search_.at_depth[r.depth];
            (r.every_edge ? search_.every_edge_states : search_.clean_only_states) += 1;
        }
        search_.closed = search_.clean_only_states == 0 && states > 0;
    }

    const Plan plan_;
    const faults_pairs::PlayerHooks hooks_;
    faults_test::Store store_;
    Search search_;
    Clock::time_point start_, last_;
};

}  // namespace

Search Explore(const Plan& plan, const faults_pairs::PlayerHooks& hooks) { return Searcher(plan, hooks).Run(); }

void PathTo(const NodeRecord* nodes, uint32_t id, std::vector<Edge>& path, std::vector<uint32_t>& chain) {
    path.clear();
    chain.clear();
    for (uint32_t at = id; at != NoNode; at = nodes[at].parent) {
        chain.push_back(at);
        if (nodes[at].parent != NoNode) path.push_back(nodes[at].edge);
    }
    std::reverse(path.begin(), path.end());
    std::reverse(chain.begin(), chain.end());
}

}  // namespace fault_states
