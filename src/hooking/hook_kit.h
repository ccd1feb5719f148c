#pragma once
// The hooking kit: inline detours with a trampoline (x86Detour) and import-table hooks (IatHook).
// Addresses and the caller's variables are 64-bit integers; on the 32-bit target an address
// occupies the low 32 bits. Constructing a hook changes nothing in the process; hook() installs it,
// unHook() removes it, and deleting a hook that is still installed removes it first.
#include <cstddef>
#include <cstdint>
#include <string>

namespace PLH {

// Base of every hook: the primitives for reading and patching code and import tables in this
// process. Patches go through lock-prefixed compare-exchange so that no running thread can see a
// half-written patch, and each page's protection is given back as it was (execute rights kept).
class MemAccessor {
public:
    virtual ~MemAccessor() = default;
    MemAccessor(const MemAccessor&) = delete;
    MemAccessor& operator=(const MemAccessor&) = delete;

protected:
    MemAccessor() = default;

    // How many of the `wanted` bytes from `address` lie in committed, readable memory.
    static std::size_t readableBytes(std::uintptr_t address, std::size_t wanted) noexcept;
    // Whether the page holding `address` is committed executable memory.
    static bool isExecutable(std::uintptr_t address) noexcept;
    // Whether [address, address + size) lies within one 64-byte cache line, where a locked
    // compare-exchange is a plain atomic write.
    static bool withinCacheLine(std::uintptr_t address, std::size_t size) noexcept;
    // Atomically replaces the `size` (2, 4 or 8) bytes at `address` with `desired` if they still equal
    // `expected`. The range must lie within one cache line. Flushes the instruction cache.
    static bool swapBytes(std::uintptr_t address, const std::uint8_t* expected, const std::uint8_t* desired,
                          std::size_t size) noexcept;
    // Plain write of bytes that no thread can be executing. Flushes the instruction cache.
    static bool writeBytes(std::uintptr_t address, const std::uint8_t* bytes, std::size_t size) noexcept;
    // Makes code written at [address, address + size) visible to instruction fetch.
    static void flushCode(std::uintptr_t address, std::size_t size) noexcept;
};

class IHook : public MemAccessor {
public:
    ~IHook() override = default;
    // true: installed; false: nothing changed.
    virtual bool hook() = 0;
    // true: removed and the caller's variable set to 0; false: it was not installed, or it could not
    // be removed and stays installed.
    virtual bool unHook() = 0;
    virtual bool isHooked() { return m_hooked; }

protected:
    IHook() = default;

    bool m_hooked = false;
};

class Detour : public IHook {
protected:
    Detour(std::uint64_t fnAddress, std::uint64_t fnCallback, std::uint64_t* userTrampVar) noexcept
        : m_fnAddress(fnAddress), m_fnCallback(fnCallback), m_userTrampVar(userTrampVar) {}

    std::uint64_t m_fnAddress;
    std::uint64_t m_fnCallback;
    std::uint64_t* m_userTrampVar;
};

// Inline detour of a 32-bit function: its first bytes become a jump to the callback, and the
// variable receives the address of a trampoline that behaves as the original function.
//
// A function that starts with the two-byte `mov edi, edi` after five bytes of padding (int3 or nop)
// is hot-patched: a long jump to the callback goes into the padding and the `mov edi, edi` is
// swapped atomically for a short jump to it; the trampoline is then the function's third byte.
// Any other function has its first whole instructions (at least five bytes) copied into an
// executable trampoline, relative branches re-targeted, followed by a jump back; the five-byte jump
// is written with one atomic 8-byte compare-exchange, or, where those eight bytes cross a cache
// line, in two steps behind a two-byte self-loop. That trampoline is a slot of shared trampoline
// memory; unHook retires it rather than freeing it, since a thread may still be running through it
// (hooking/trampoline_memory.h says when it is freed).
class x86Detour final : public Detour {
public:
    x86Detour(std::uint64_t fnAddress, std::uint64_t fnCallback, std::uint64_t* userTrampVar) noexcept;
    ~x86Detour() override;

    bool hook() override;
    bool unHook() override;

private:
    enum class Patch : std::uint8_t { HotPatch, Atomic, TwoStep };

    bool hookHotPatch() noexcept;
    bool hookRelocated() noexcept;
    bool writeJump(std::size_t readable) noexcept;
    bool restoreJump() noexcept;
    void freeTrampoline() noexcept;
    void publishTrampoline(std::uint64_t address) noexcept;

    Patch m_patch = Patch::Atomic;
    std::uintptr_t m_trampoline = 0;  // allocated trampoline, 0 for a hot patch
    std::uint8_t m_original[5] = {};  // the target's bytes under the jump
    std::uint8_t m_jump[5] = {};      // the jump written over them
};

// One entry of one module's import table: the entry of `functionName` imported by name from
// `dllName` in the loaded module whose file name is `moduleFileName` (both compared without regard
// to case). Where the DLL's import descriptor has no lookup table, the entry is the one bound to the
// address of `functionName` in the loaded DLL, if exactly one is. While hooked the entry leads to the
// callback and `savedEntry` holds its former value. unHook puts the former value back only while the entry still
// leads to the callback: a value that someone else wrote since (another tool's hook over ours, or the value it put
// back when it unhooked) stays.
class IatHook final : public IHook {
public:
    IatHook(std::string dllName, std::string functionName, std::uint64_t fnCallback, std::uint64_t* savedEntry,
            std::wstring moduleFileName);
    ~IatHook() override;

    bool hook() override;
    bool unHook() override;

private:
    std::string m_dllName;
    std::string m_functionName;
    std::uint64_t m_fnCallback;
    std::uint64_t* m_savedEntry;
    std::wstring m_moduleFileName;
    void* m_module = nullptr;       // the module whose entry is patched
    std::uintptr_t m_slot = 0;      // the patched entry
    std::uint32_t m_former = 0;     // its value before the hook
};

}  // namespace PLH
