// A test that passes at once ends its process at once: by then no thread of the program may still be starting.
#include <gtest/gtest.h>

#include "support/process_threads.h"

namespace {

// GoogleTest's first thread-local value of a thread starts a watcher thread for it; the main thread's must be
// running before the first test, so that no trace or failure starts it just before the process ends.
TEST(TestMain, ATraceStartsNoThreadAndNoneIsStillStarting) {
    const std::vector<DWORD> before = ThreadIdsOfThisProcess();
    {
        SCOPED_TRACE("a trace, as many tests make");
        EXPECT_EQ(ThreadIdsNotIn(before).size(), 0u) << "the trace started a thread";
    }
    for (const DWORD id : before) {
        if (id != GetCurrentThreadId()) {
            EXPECT_TRUE(ThreadHasAttached(id)) << "thread " << id << " is still starting";
        }
    }
    EXPECT_GT(before.size(), 1u) << "GoogleTest's watcher of this thread is not running";
}

}  // namespace
