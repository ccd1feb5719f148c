#pragma once
// The threads of a test program, as far as its end is concerned. Under Wine 8 a process that ends while one of its
// threads is still starting (not yet running Windows code) or still ending can die after every test has passed:
// the platform's end of such a thread faults, or it is killed holding a lock that the process's own exit needs.
// So the program's main waits, before the first test and after the last, for the threads that it knows to be in
// either state. A TLS callback of the program sees every thread as it starts to run Windows code.
//
// A thread's handle is signalled before Wine's Unix side of it has ended, and nothing a Windows program can ask
// says when that is. But Wine ends each thread's Unix side only once that of the thread that ended before it is
// gone (it joins it), and the first thread to end in a process loads the Unix unwinder, under the dynamic
// loader's lock. So ending a thread of our own twice leaves every earlier end complete and the unwinder loaded.
#include <windows.h>

#include <vector>

// Whether the condition holds within so many milliseconds, asked every millisecond or so.
template <typename Condition>
bool Within(DWORD milliseconds, Condition condition) {
    const DWORD start = GetTickCount();
    while (!condition()) {
        if (GetTickCount() - start > milliseconds) return false;
        Sleep(1);
    }
    return true;
}

// How many threads have started to run code of this program (a thread the tests start, GoogleTest's watchers).
long ProgramThreadsStarted();

// Waits until more than `count` threads have started to run this program's code; false after the timeout.
bool WaitForProgramThreadsStarted(long count, DWORD timeoutMilliseconds);

// How many threads that a library beside this program started are held for the wait below.
unsigned ThreadsOfLibrariesHeld();

// Waits until every thread that a library beside this program started (the patch's start-up thread) has ended;
// false if one is still there after the timeout.
bool WaitForThreadsOfLibrariesToEnd(DWORD timeoutMilliseconds);

// Starts a thread that does nothing and waits for its end, twice. After this every thread that ended before has
// wholly ended, and the one thread that may still be ending, the second of these, has nothing left to load; a
// thread that the process's end kills (GoogleTest's watcher) then loads nothing either.
void CompleteTheEndsOfEndedThreads();

// The ids of every thread of this process, the calling thread among them, and those not among `before`.
std::vector<DWORD> ThreadIdsOfThisProcess();
std::vector<DWORD> ThreadIdsNotIn(const std::vector<DWORD>& before);

// Whether the thread has been through its thread-attach notification in this program: it runs Windows code.
// Recorded for the first threads of the program only, enough for those that start before the first test.
bool ThreadHasAttached(DWORD id);
