// The exploration's judge: every failed judgement of an edge, every state whose
// clean cycles neither finish the unit nor settle within the bound, each told
// with the shortest fault sequence that reaches it as one replay command; the
// counts that say which part of the keys makes the states many; and the check
// that an exploration with the poison found the same graph.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "states_search.h"

namespace fault_states {

struct Judged {
    uint64_t wrong = 0;         // failed judgements of edges (a done where none may be, a run at its bound, ...)
    uint64_t unfinishable = 0;  // states whose clean cycles do not finish the unit within the bound
    uint64_t not_judged = 0;    // states whose clean cycle was never played (their process died)
    uint64_t settling = 0;      // states whose clean cycles settle (come back, up to date, verified)
    uint32_t longest_finish = 0;  // the most clean cycles a state needed to finish
    uint32_t longest_settle = 0;  // the most clean cycles before they came back to a state met on the way
    // States told apart by parts of their copies: the world but its pending
    // events' times; with the program's state too; with the operator's; and the
    // whole copy (the pending events' times too).
    uint64_t distinct_world = 0, distinct_with_program = 0, distinct_with_operator = 0;
    std::vector<std::string> told;  // each failure with its replay command
};

const char* VerdictText(Verdict verdict);

Judged JudgeSearch(const Plan& plan, const Search& search);

// Whether two explorations of one unit kind (plainly and with the poison) found
// the same graph: the same states by their keys, each with the same depth, the
// same devices verified and the same clean cycle; the same edges from each, to
// the same states or ends, with the same judgements failing on them.
struct GraphCheck {
    bool same = false;
    uint64_t states = 0, edges = 0, failed = 0;  // of the first exploration
    std::string difference;  // the first one found, with its replay command
};
GraphCheck CompareGraphs(const Plan& plan, const Search& plain, const Search& poisoned);

}  // namespace fault_states
