// The simulator's D2XX calls under the library's own names, as the core links
// them in the tests and the benchmarks. The stand-in DLL leaves this file out:
// its exports of the same names take the world's lock first.
#include "adapter/d2xx.h"
#include "sim/world.h"

#define TAMLIN_SIM_FORWARD(ret, name, params, args) \
    ret FT_CALL FT_##name params { return sim::FT_##name args; }
TAMLIN_D2XX_CALLS(TAMLIN_SIM_FORWARD)
#undef TAMLIN_SIM_FORWARD
