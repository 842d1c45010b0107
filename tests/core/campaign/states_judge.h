// The exploration's judge: every failed judgement of an edge, every state whose
// clean cycles do not finish the unit within the bound, each told with the
// shortest fault sequence that reaches it as one replay command; and the counts
// that say which part of the saved copies makes the states many.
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
    uint32_t longest_finish = 0;  // the most clean cycles a state needed to finish
    // States told apart by parts of their copies: the world but its pending
    // events' times; with the program's state too; with the operator's; and the
    // whole copy (the pending events' times too).
    uint64_t distinct_world = 0, distinct_with_program = 0, distinct_with_operator = 0;
    std::vector<std::string> told;  // each failure with its replay command
};

const char* VerdictText(Verdict verdict);

Judged JudgeSearch(const Plan& plan, const Search& search);

}  // namespace fault_states
