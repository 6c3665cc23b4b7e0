// The process: how many cores it may use follows its affinity, not the machine's count.
#include "base/process.h"

#include <gtest/gtest.h>

#include <sched.h>

TEST(Process, UsableCoresFollowTheAffinity)
{
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&all)));
    // As under `taskset -c N`: the first core it may use, alone.
    int first = 0;
    while (!CPU_ISSET(first, &all))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned alone = usable_cores();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(alone, 1u);
}
