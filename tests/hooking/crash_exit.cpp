// A crash in any thread of this test program ends it at once with the exception's code, instead of
// leaving it to Wine's debugger, which would hold the test until its time-out.
#include <windows.h>

#include <cstdio>

namespace {

LONG WINAPI ExitOnCrash(EXCEPTION_POINTERS* info) {
    std::fprintf(stderr, "unhandled exception 0x%08lx at %p\n", info->ExceptionRecord->ExceptionCode,
                 info->ExceptionRecord->ExceptionAddress);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

const bool Installed = (SetUnhandledExceptionFilter(&ExitOnCrash), true);

}  // namespace
