// The main of the Windows test programs (process_threads.h says why a test program's end needs care under Wine).
//
// GoogleTest starts a watcher thread for a thread the first time that thread uses one of its thread-local values (a
// SCOPED_TRACE, a failure). A test that passes within a millisecond would end the process while the main thread's
// watcher is still starting: it is started here, and running, before the first test. After the last, the threads
// that a library of the tests started (the patch's start-up thread, which ends as the library goes) have ended, and
// so have the Unix sides of the threads that the tests joined.
#include <cstdio>

#include <gtest/gtest.h>

#include "support/process_threads.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const long started = ProgramThreadsStarted();
    { testing::ScopedTrace startsTheWatcher(__FILE__, __LINE__, ""); }
    if (!WaitForProgramThreadsStarted(started, 10000)) {
        std::fprintf(stderr, "test main: GoogleTest's watcher thread did not start within 10 s\n");
    }
    CompleteTheEndsOfEndedThreads();
    const int result = RUN_ALL_TESTS();
    if (!WaitForThreadsOfLibrariesToEnd(10000)) {
        std::fprintf(stderr, "test main: a thread that a library started has not ended within 10 s\n");
    }
    CompleteTheEndsOfEndedThreads();
    return result;
}
