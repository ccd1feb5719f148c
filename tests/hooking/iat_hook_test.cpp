// Import-table hooks in this test program's own import table: an entry that is there (gdi32's
// GetStockObject, imported by name) is swapped and restored; entries that are not there are
// refused with nothing changed. The same in a loaded library, and in a copy of it whose gdi32
// imports have no lookup table.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "hooking/hook_kit.h"

// The import-address entry through which this program calls GetStockObject.
extern "C" void* ImportedGetStockObject asm("__imp__GetStockObject@4");

namespace {

// The compiler takes import entries for constants and may load one once for several calls; each
// call of these loads it afresh.
__attribute__((noipa)) HGDIOBJ StockObject(int which) { return GetStockObject(which); }
// ProcessId does the same for kernel32's GetCurrentProcessId, so KernelImportOfThisProgram sees
// its hook take effect and go away between calls.
__attribute__((noipa)) DWORD ProcessId() { return GetCurrentProcessId(); }

// What the fake returns: a call that yields this handle went through the fake rather than gdi32.
const auto kMarker = reinterpret_cast<HGDIOBJ>(static_cast<std::uintptr_t>(0x1234));
// Passed to most hooks here as the variable for the original entry. The tests expect the real
// address there once hooked, 0 after unHook, and no write at all when hooking is refused. It is
// shared by all tests, so each one that checks it sets it first.
std::uint64_t SavedEntry = 0;
// Counts runs of FakeStockObject, showing how many calls reached the fake.
int FakeRuns = 0;

// Declared WINAPI like GetStockObject, because callers jump through the swapped entry with the
// real function's calling convention and stack layout.
HGDIOBJ WINAPI FakeStockObject(int) {
    ++FakeRuns;
    return kMarker;
}

// The fake's address as the integer IatHook takes, and the value the entry must hold while hooked.
std::uintptr_t Callback() { return reinterpret_cast<std::uintptr_t>(&FakeStockObject); }

// Looked up in the gdi32 already loaded for this program, so it gives the address the import
// entries are bound to.
std::uintptr_t GdiAddress(const char* function) {
    return reinterpret_cast<std::uintptr_t>(GetProcAddress(GetModuleHandleW(L"gdi32.dll"), function));
}

// The unhooked value of the GetStockObject entry; SwapsTheEntryAndRestoresIt asserts that the
// entry starts out equal to it.
std::uintptr_t RealGetStockObject() { return GdiAddress("GetStockObject"); }

// Writes an import entry behind any hook's back, as another tool would.
void WriteEntry(void** entry, std::uintptr_t value) {
    // The page is made writable for the one write and its former protection is put back
    // afterwards. If VirtualProtect fails, ASSERT_TRUE returns from this function and marks the
    // test failed.
    DWORD former = 0;
    ASSERT_TRUE(VirtualProtect(entry, sizeof *entry, PAGE_READWRITE, &former));
    *entry = reinterpret_cast<void*>(value);
    VirtualProtect(entry, sizeof *entry, former, &former);
}

// The volatile read makes each call load the entry again, so a value read before a hook changed it
// is not reused.
std::uintptr_t Entry() {
    return reinterpret_cast<std::uintptr_t>(*reinterpret_cast<void* volatile*>(&ImportedGetStockObject));
}

// Returns only the file name, which is the form IatHook takes for the module to patch.
std::wstring OwnFileName() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name(path);
    // With no separator, find_last_of gives npos, and npos + 1 wraps to 0, keeping the whole name;
    // for "C:\t\run.exe" it returns "run.exe".
    return name.substr(name.find_last_of(L"\\/") + 1);
}

// Uppercased names check that module and DLL names are matched without regard to case.
std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(towupper(c));
    }
    return text;
}

// Read before hooking and again after both hook and unHook, to show that the kit puts the page's
// protection back after writing the entry.
DWORD Protection(const void* address) {
    MEMORY_BASIC_INFORMATION info{};
    VirtualQuery(address, &info, sizeof info);
    return info.Protect;
}

TEST(IatHook, SwapsTheEntryAndRestoresIt) {
    const HGDIOBJ realBrush = StockObject(WHITE_BRUSH);
    ASSERT_NE(realBrush, nullptr);
    ASSERT_EQ(Entry(), RealGetStockObject());
    // Captured before any write, so later checks compare against the page as the loader left it.
    const DWORD protection = Protection(&ImportedGetStockObject);
    // Reset here because other tests write the same globals.
    SavedEntry = 0;
    FakeRuns = 0;

    // Names in other cases than the import table's and the module's own.
    PLH::IatHook hook("GDI32.DLL", "GetStockObject", Callback(), &SavedEntry, Upper(OwnFileName()));
    // Constructing only records the target; the entry changes in hook().
    EXPECT_EQ(Entry(), RealGetStockObject()) << "constructing changed the entry";
    ASSERT_TRUE(hook.hook());
    EXPECT_TRUE(hook.isHooked());
    EXPECT_EQ(Entry(), Callback());
    EXPECT_EQ(SavedEntry, RealGetStockObject());
    EXPECT_EQ(Protection(&ImportedGetStockObject), protection);
    EXPECT_EQ(StockObject(WHITE_BRUSH), kMarker);
    EXPECT_EQ(FakeRuns, 1);
    // The saved entry still reaches gdi32.
    EXPECT_EQ(reinterpret_cast<decltype(&GetStockObject)>(static_cast<std::uintptr_t>(SavedEntry))(WHITE_BRUSH),
              realBrush);

    // A second hook on an installed hook is refused, and the entry keeps the callback.
    EXPECT_FALSE(hook.hook()) << "hooked twice";
    EXPECT_EQ(Entry(), Callback());

    EXPECT_TRUE(hook.unHook());
    EXPECT_FALSE(hook.isHooked());
    // unHook zeroes the variable, so it no longer holds the original address.
    EXPECT_EQ(SavedEntry, 0u);
    EXPECT_EQ(Entry(), RealGetStockObject());
    EXPECT_EQ(Protection(&ImportedGetStockObject), protection);
    EXPECT_EQ(StockObject(WHITE_BRUSH), realBrush);
    EXPECT_EQ(FakeRuns, 1);
    // unHook without an installed hook returns false.
    EXPECT_FALSE(hook.unHook());

    // The same object can be installed again after it has been removed.
    ASSERT_TRUE(hook.hook());
    EXPECT_EQ(StockObject(WHITE_BRUSH), kMarker);
    EXPECT_TRUE(hook.unHook());
}

TEST(IatHook, DeletingAnInstalledHookRestoresTheEntry) {
    std::unique_ptr<PLH::IHook> hook(
        new PLH::IatHook("gdi32.dll", "GetStockObject", Callback(), &SavedEntry, OwnFileName()));
    ASSERT_TRUE(hook->hook());
    EXPECT_EQ(Entry(), Callback());
    // reset deletes through the PLH::IHook base pointer, so this checks that the entry is restored
    // by the destructor reached that way.
    hook.reset();
    EXPECT_EQ(Entry(), RealGetStockObject());
    EXPECT_EQ(SavedEntry, 0u);
}

// An entry that someone changed after us (another tool hooked over us, or put back what it had found) keeps that
// value: the hook is over all the same.
TEST(IatHook, UnhookLeavesALaterChange) {
    PLH::IatHook hook("gdi32.dll", "GetStockObject", Callback(), &SavedEntry, OwnFileName());
    ASSERT_TRUE(hook.hook());
    // Overwrites the hooked entry with a value that is neither the callback nor gdi32's address,
    // as another tool would.
    WriteEntry(&ImportedGetStockObject, 0x5678);
    EXPECT_TRUE(hook.unHook());
    EXPECT_EQ(Entry(), 0x5678u);
    EXPECT_EQ(SavedEntry, 0u);
    EXPECT_FALSE(hook.isHooked());
    // unHook left the foreign value in place, so the real address is written back for the tests
    // that follow.
    WriteEntry(&ImportedGetStockObject, RealGetStockObject());
}

using ModuleStockObjectFn = HGDIOBJ (*)(int);

TEST(IatHook, EntryOfALoadedLibrary) {
    // ModuleStockObject in this library reaches GetStockObject through the library's own import
    // entry.
    HMODULE module = LoadLibraryW(L"hooking_test_module.dll");
    ASSERT_NE(module, nullptr);
    auto moduleStockObject = reinterpret_cast<ModuleStockObjectFn>(reinterpret_cast<void*>(GetProcAddress(module, "ModuleStockObject")));
    ASSERT_NE(moduleStockObject, nullptr);
    const HGDIOBJ realBrush = moduleStockObject(WHITE_BRUSH);
    {
        // The module is named in a case unlike the file's, and only its import table is patched.
        PLH::IatHook hook("gdi32.dll", "GetStockObject", Callback(), &SavedEntry, L"Hooking_Test_Module.DLL");
        ASSERT_TRUE(hook.hook());
        EXPECT_EQ(moduleStockObject(WHITE_BRUSH), kMarker);
        EXPECT_EQ(StockObject(WHITE_BRUSH), realBrush) << "the program's own entry changed";
        EXPECT_TRUE(hook.unHook());
        EXPECT_EQ(moduleStockObject(WHITE_BRUSH), realBrush);
    }
    // Released only after the hook's scope has ended, so unHook ran while the module was still
    // loaded.
    FreeLibrary(module);
}

// A hook whose module has gone is over: unHook writes nothing and reports it removed.
TEST(IatHook, UnhookAfterItsModuleWasUnloaded) {
    HMODULE module = LoadLibraryW(L"hooking_test_module.dll");
    ASSERT_NE(module, nullptr);
    PLH::IatHook hook("gdi32.dll", "GetStockObject", Callback(), &SavedEntry, L"hooking_test_module.dll");
    ASSERT_TRUE(hook.hook());
    ASSERT_TRUE(FreeLibrary(module));
    // Confirms that the library really left memory, so unHook meets a module that is no longer
    // loaded.
    ASSERT_EQ(GetModuleHandleW(L"hooking_test_module.dll"), nullptr);
    EXPECT_TRUE(hook.unHook());
    EXPECT_FALSE(hook.isHooked());
    EXPECT_EQ(SavedEntry, 0u);
}

// A module whose gdi32 descriptor has no lookup table, as older linkers leave it: its entries hold only their bound
// addresses, so an entry is the one bound to the address that the function has in gdi32. An entry that holds anything
// else, or an address that two entries hold, names no function for certain, and is left alone.
struct WithoutLookup {
    // Suffix of the generated test name.
    std::string name;
    // Function named to the hook.
    std::string function;
    // None leaves both entries bound. ReboundByAnother puts an unrelated value in GetStockObject's
    // entry. BothBoundAlike writes GetStockObject's address into GetObjectType's entry, so two
    // entries hold it.
    enum class Change { None, ReboundByAnother, BothBoundAlike } change;
    // Whether hook() is expected to succeed.
    bool hooks;
};

// gtest prints a parameter with this, so failures show the case name instead of raw bytes.
void PrintTo(const WithoutLookup& c, std::ostream* out) { *out << c.name; }

class IatHookWithoutLookup : public testing::TestWithParam<WithoutLookup> {};

TEST_P(IatHookWithoutLookup, TheEntryBoundToTheFunction) {
    using Change = WithoutLookup::Change;
    const WithoutLookup& c = GetParam();
    const wchar_t* const moduleName = L"hooking_test_module_no_lookup.dll";
    HMODULE module = LoadLibraryW(moduleName);
    ASSERT_NE(module, nullptr);
    // The library exports ModuleImportEntry, which returns the address of its own import entry for
    // the named gdi32 function.
    const auto entryOf = reinterpret_cast<void** (*)(const char*)>(
        reinterpret_cast<void*>(GetProcAddress(module, "ModuleImportEntry")));
    const auto moduleStockObject = reinterpret_cast<ModuleStockObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "ModuleStockObject")));
    ASSERT_NE(entryOf, nullptr);
    ASSERT_NE(moduleStockObject, nullptr);
    void** const entries[] = {entryOf("GetStockObject"), entryOf("GetObjectType")};
    const std::uintptr_t bound[] = {GdiAddress("GetStockObject"), GdiAddress("GetObjectType")};
    // Both entries must start bound to gdi32's exports, or the changes below would test nothing.
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(*entries[0]), bound[0]);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(*entries[1]), bound[1]);
    if (c.change == Change::ReboundByAnother) WriteEntry(entries[0], 0x5678);
    if (c.change == Change::BothBoundAlike) WriteEntry(entries[1], bound[0]);
    // The snapshot is taken after the case's change, so the checks below compare against the state
    // the hook saw.
    const void* const before[] = {*entries[0], *entries[1]};

    // A sentinel; finding it afterwards shows that a refused hook left the variable alone.
    const std::uint64_t untouched = 0x5A5A5A5A;
    SavedEntry = untouched;
    PLH::IatHook hook("gdi32.dll", c.function, Callback(), &SavedEntry, moduleName);
    ASSERT_EQ(hook.hook(), c.hooks);
    if (c.hooks) {
        // Index into entries and bound of the one entry the hook is expected to take: 0 for
        // GetStockObject, 1 for GetObjectType.
        const std::size_t hooked = c.function == "GetStockObject" ? 0 : 1;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(*entries[hooked]), Callback());
        EXPECT_EQ(*entries[1 - hooked], before[1 - hooked]) << "the other entry changed";
        EXPECT_EQ(SavedEntry, bound[hooked]);
        // ModuleStockObject goes through the GetStockObject entry, so it returns the marker only
        // when index 0 is hooked.
        EXPECT_EQ(moduleStockObject(WHITE_BRUSH) == kMarker, hooked == 0);
        EXPECT_TRUE(hook.unHook());
        EXPECT_EQ(SavedEntry, 0u);
    } else {
        EXPECT_EQ(SavedEntry, untouched);
    }
    // Whether the hook was installed and removed or refused, both entries end as they were before
    // it.
    EXPECT_EQ(*entries[0], before[0]);
    EXPECT_EQ(*entries[1], before[1]);

    // Undoes the case's change, so both entries hold their bound addresses again before the
    // library is released.
    WriteEntry(entries[0], bound[0]);
    WriteEntry(entries[1], bound[1]);
    FreeLibrary(module);
}

// Only the two untouched entries are hooked. A name not imported, a name gdi32 does not export, an
// entry holding another value and an address held by two entries are each refused. The lambda
// names each case by its name field.
INSTANTIATE_TEST_SUITE_P(
    Entries, IatHookWithoutLookup,
    testing::Values(WithoutLookup{"StockObject", "GetStockObject", WithoutLookup::Change::None, true},
                    WithoutLookup{"ObjectTypeBesideIt", "GetObjectType", WithoutLookup::Change::None, true},
                    WithoutLookup{"FunctionNotImported", "TextOutW", WithoutLookup::Change::None, false},
                    WithoutLookup{"NoSuchFunction", "NoSuchFunction", WithoutLookup::Change::None, false},
                    WithoutLookup{"EntryReboundByAnother", "GetStockObject", WithoutLookup::Change::ReboundByAnother,
                                  false},
                    WithoutLookup{"TwoEntriesBoundAlike", "GetStockObject", WithoutLookup::Change::BothBoundAlike,
                                  false}),
    [](const testing::TestParamInfo<WithoutLookup>& param) { return param.param.name; });

// One way to name an import that the module's table does not have: the DLL, function and module
// passed to the hook.
struct Absent {
    std::string name;
    std::string dll;
    std::string function;
    std::wstring module;  // "*": this program's own file name
};

void PrintTo(const Absent& c, std::ostream* out) { *out << c.name; }

class IatHookAbsent : public testing::TestWithParam<Absent> {};

// Each case is refused up front: hook() fails, nothing is installed, unHook has nothing to remove,
// and neither SavedEntry nor this program's entry changes.
TEST_P(IatHookAbsent, RefusedWithNothingChanged) {
    const Absent& c = GetParam();
    const std::uint64_t untouched = 0x5A5A5A5A;
    SavedEntry = untouched;
    // "*" becomes this program's file name, so most cases look in its own import table.
    PLH::IatHook hook(c.dll, c.function, Callback(), &SavedEntry, c.module == L"*" ? OwnFileName() : c.module);
    EXPECT_FALSE(hook.hook());
    EXPECT_FALSE(hook.isHooked());
    EXPECT_FALSE(hook.unHook());
    EXPECT_EQ(SavedEntry, untouched);
    EXPECT_EQ(Entry(), RealGetStockObject());
    EXPECT_NE(StockObject(WHITE_BRUSH), kMarker);
}

// Function names are matched exactly, unlike DLL and module names, so "getstockobject" is refused.
// "gdi32" without its extension is refused. "kernel32.dll" fails because this program imports
// GetStockObject from gdi32. A module that is not loaded, or an empty name, finds no table.
INSTANTIATE_TEST_SUITE_P(
    Entries, IatHookAbsent,
    testing::Values(Absent{"FunctionNotImported", "gdi32.dll", "TextOutW", L"*"},
                    Absent{"NoSuchFunction", "gdi32.dll", "NoSuchFunction", L"*"},
                    Absent{"FunctionNameOfOtherCase", "gdi32.dll", "getstockobject", L"*"},
                    Absent{"DllNotImported", "nosuch.dll", "GetStockObject", L"*"},
                    Absent{"ImportedFromAnotherDll", "kernel32.dll", "GetStockObject", L"*"},
                    Absent{"DllNameWithoutExtension", "gdi32", "GetStockObject", L"*"},
                    Absent{"ModuleNotLoaded", "gdi32.dll", "GetStockObject", L"nosuch.exe"},
                    Absent{"EmptyModuleName", "gdi32.dll", "GetStockObject", L""}),
    [](const testing::TestParamInfo<Absent>& param) { return param.param.name; });

// A null variable, a zero callback and a callback with bit 32 set, which a 32-bit import entry
// cannot hold, are each refused, and the entry is left untouched.
TEST(IatHook, RefusesUnusableArguments) {
    PLH::IatHook noVariable("gdi32.dll", "GetStockObject", Callback(), nullptr, OwnFileName());
    PLH::IatHook noCallback("gdi32.dll", "GetStockObject", 0, &SavedEntry, OwnFileName());
    PLH::IatHook wideCallback("gdi32.dll", "GetStockObject", Callback() | (std::uint64_t{1} << 32), &SavedEntry,
                              OwnFileName());
    for (PLH::IatHook* hook : {&noVariable, &noCallback, &wideCallback}) {
        EXPECT_FALSE(hook->hook());
    }
    EXPECT_EQ(Entry(), RealGetStockObject());
}

TEST(IatHook, KernelImportOfThisProgram) {
    std::uint64_t saved = 0;
    // A local struct's static member gives the test a stdcall replacement of its own.
    struct Fake {
        static DWORD WINAPI FakeProcessId() { return 424242; }
    };
    PLH::IatHook hook("kernel32.dll", "GetCurrentProcessId", reinterpret_cast<std::uintptr_t>(&Fake::FakeProcessId),
                      &saved, OwnFileName());
    // Read before hooking, so the saved entry's call can be compared with the real process id.
    const DWORD real = ProcessId();
    ASSERT_TRUE(hook.hook());
    EXPECT_EQ(ProcessId(), 424242u);
    // The saved original entry still reaches kernel32 and returns the real id.
    EXPECT_EQ(reinterpret_cast<decltype(&GetCurrentProcessId)>(static_cast<std::uintptr_t>(saved))(), real);
    EXPECT_TRUE(hook.unHook());
    EXPECT_EQ(ProcessId(), real);
}

}  // namespace
