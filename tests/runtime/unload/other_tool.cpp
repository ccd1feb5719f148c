// Another tool in the game's process (a text hooker, an overlay): it hooks the game's import entry of TextOutW the
// usual way, by writing its own function into the entry, counts the calls that come through, and unhooks by writing
// back what it found there.
#include <windows.h>

#include <atomic>

#include "import_slots.h"

namespace {

using TextOutWFunction = BOOL(WINAPI*)(HDC, int, int, LPCWSTR, int);

void** Entry = nullptr;
std::atomic<TextOutWFunction> Found{nullptr};
std::atomic<long> Calls{0};

BOOL WINAPI CountingTextOutW(HDC dc, int x, int y, LPCWSTR text, int count) {
    ++Calls;
    return Found.load()(dc, x, y, text, count);
}

bool WriteEntry(void* value) {
    DWORD former = 0;
    if (Entry == nullptr || !VirtualProtect(Entry, sizeof *Entry, PAGE_READWRITE, &former)) return false;
    InterlockedExchangePointer(Entry, value);
    VirtualProtect(Entry, sizeof *Entry, former, &former);
    return true;
}

}  // namespace

extern "C" __declspec(dllexport) BOOL OtherToolHook() {
    Entry = GdiImportSlot("TextOutW");
    if (Entry == nullptr) return FALSE;
    Found = reinterpret_cast<TextOutWFunction>(*Entry);
    return WriteEntry(reinterpret_cast<void*>(&CountingTextOutW));
}

extern "C" __declspec(dllexport) BOOL OtherToolUnhook() { return WriteEntry(reinterpret_cast<void*>(Found.load())); }

extern "C" __declspec(dllexport) long OtherToolCalls() { return Calls.load(); }
