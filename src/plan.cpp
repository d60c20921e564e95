// The test plan's one table, indexed by mask bit. Data only; calls nothing.
#include "plan.h"

#include "kestrum.h"

namespace {

constexpr int32_t kRead = 1;
constexpr int32_t kWrite = 0;
constexpr int32_t kSequential = 0;
constexpr int32_t kRandom = 1;

}  // namespace

const ks_plan_entry KS_PLAN[KS_TESTS] = {
    {"SEQ1M Q8T1 Read", "SEQ1M Q8T1", {kRead, kSequential, 1048576, 8, 0}},
    {"SEQ1M Q8T1 Write", "SEQ1M Q8T1", {kWrite, kSequential, 1048576, 8, 0}},
    {"SEQ1M Q1T1 Read", "SEQ1M Q1T1", {kRead, kSequential, 1048576, 1, 0}},
    {"SEQ1M Q1T1 Write", "SEQ1M Q1T1", {kWrite, kSequential, 1048576, 1, 0}},
    {"RND4K Q32T1 Read", "RND4K Q32T1", {kRead, kRandom, 4096, 32, 0}},
    {"RND4K Q32T1 Write", "RND4K Q32T1", {kWrite, kRandom, 4096, 32, 0}},
    {"RND4K Q1T1 Read", "RND4K Q1T1", {kRead, kRandom, 4096, 1, 0}},
    {"RND4K Q1T1 Write", "RND4K Q1T1", {kWrite, kRandom, 4096, 1, 0}},
};

static_assert(KESTRUM_RND4K_Q1T1_WRITE == 1u << (KS_TESTS - 1) &&
                  KESTRUM_ALL_TESTS == (1u << KS_TESTS) - 1,
              "one plan row per bit of the mask");
