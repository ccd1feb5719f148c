#include <windows.h>

#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "hooking/hook_kit.h"

namespace PLH {
namespace {

constexpr std::size_t kSlotSize = 4;

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A loaded image, read through RVAs that are checked against its size.
class LoadedImage {
public:
    explicit LoadedImage(HMODULE module) : base_(reinterpret_cast<std::uintptr_t>(module)) {
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base_);
        if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0) {
            return;
        }
        nt_ = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base_ + static_cast<std::uintptr_t>(dos->e_lfanew));
        if (nt_->Signature != IMAGE_NT_SIGNATURE || nt_->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
            nt_ = nullptr;
            return;
        }
        size_ = nt_->OptionalHeader.SizeOfImage;
    }

    bool contains(std::uint32_t rva, std::uint32_t size) const { return rva < size_ && size <= size_ - rva; }

    template <typename T>
    const T* at(std::uint32_t rva) const {
        return contains(rva, sizeof(T)) ? reinterpret_cast<const T*>(base_ + rva) : nullptr;
    }

    std::uintptr_t address(std::uint32_t rva) const { return base_ + rva; }

    // Whether the NUL-terminated name at `rva` equals `wanted`, exactly or in ASCII letters of
    // either case; false when the name runs out of the image.
    bool nameEquals(std::uint32_t rva, const std::string& wanted, bool foldCase) const {
        if (!contains(rva, 1)) {
            return false;
        }
        const char* name = reinterpret_cast<const char*>(base_ + rva);
        const std::size_t length = strnlen(name, size_ - rva);
        if (length != wanted.size() || length == size_ - rva) {
            return false;
        }
        for (std::size_t i = 0; i < length; ++i) {
            if (foldCase ? FoldAscii(name[i]) != FoldAscii(wanted[i]) : name[i] != wanted[i]) {
                return false;
            }
        }
        return true;
    }

    const IMAGE_DATA_DIRECTORY* importDirectory() const {
        if (nt_ == nullptr || nt_->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT) {
            return nullptr;
        }
        const IMAGE_DATA_DIRECTORY& directory = nt_->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        return directory.VirtualAddress != 0 && directory.Size != 0 ? &directory : nullptr;
    }

private:
    std::uintptr_t base_;
    const IMAGE_NT_HEADERS32* nt_ = nullptr;
    std::uint32_t size_ = 0;
};

// The entry of `function` in a descriptor with a lookup table: the one whose lookup entry names it;
// imports by ordinal are passed over. 0 when the descriptor does not name it.
std::uintptr_t NamedSlot(const LoadedImage& image, const IMAGE_IMPORT_DESCRIPTOR& descriptor,
                         const std::string& function) {
    for (std::uint32_t i = 0;; ++i) {
        const std::uint32_t lookupRva = descriptor.OriginalFirstThunk + i * kSlotSize;
        const std::uint32_t slotRva = descriptor.FirstThunk + i * kSlotSize;
        const auto* lookup = image.at<IMAGE_THUNK_DATA32>(lookupRva);
        if (lookup == nullptr || lookup->u1.AddressOfData == 0 || !image.contains(slotRva, kSlotSize)) {
            return 0;
        }
        if (IMAGE_SNAP_BY_ORDINAL32(lookup->u1.Ordinal)) {
            continue;
        }
        // IMAGE_IMPORT_BY_NAME: a two-byte hint, then the name.
        if (image.nameEquals(lookup->u1.AddressOfData + 2, function, false)) {
            return image.address(slotRva);
        }
    }
}

// How many entries of a descriptor without a lookup table hold `bound`, and the first of them.
struct BoundSlots {
    std::uintptr_t first = 0;
    std::uint32_t count = 0;
};

BoundSlots SlotsBoundTo(const LoadedImage& image, const IMAGE_IMPORT_DESCRIPTOR& descriptor, std::uint32_t bound) {
    BoundSlots found;
    for (std::uint32_t i = 0;; ++i) {
        const auto* slot = image.at<IMAGE_THUNK_DATA32>(descriptor.FirstThunk + i * kSlotSize);
        if (slot == nullptr || slot->u1.Function == 0) {
            return found;
        }
        if (slot->u1.Function == bound && found.count++ == 0) {
            found.first = reinterpret_cast<std::uintptr_t>(slot);
        }
    }
}

// The address that `function` has in the loaded `dll`, forwarders followed, as the loader binds it;
// 0 when the DLL is not loaded (this does not load it) or does not export the name.
std::uint32_t LoadedAddress(const std::string& dll, const std::string& function) {
    const HMODULE library = GetModuleHandleA(dll.c_str());
    if (library == nullptr) {
        return 0;
    }
    return static_cast<std::uint32_t>(
        reinterpret_cast<std::uintptr_t>(reinterpret_cast<void*>(GetProcAddress(library, function.c_str()))));
}

// The import-address entry of `function` imported from `dll`, or 0; the first descriptor of `dll`
// that holds it decides.
//
// A descriptor without a lookup table (OriginalFirstThunk 0, as older linkers and some packers leave
// it) keeps no names once loaded, only bound addresses: its entry for the function is the one bound to
// the address the function has in the loaded DLL. Only an unmistakable entry is taken. One that holds
// anything else (another tool hooked it first) is not recognised, and where two entries hold the
// address no one can tell which was bound for this name, so nothing is hooked. Such an entry may have
// been imported by ordinal: after binding, nothing tells.
std::uintptr_t FindImportSlot(HMODULE module, const std::string& dll, const std::string& function) {
    const LoadedImage image(module);
    const IMAGE_DATA_DIRECTORY* directory = image.importDirectory();
    if (directory == nullptr) {
        return 0;
    }
    std::optional<std::uint32_t> bound;  // looked up for the first descriptor without a lookup table
    for (std::uint32_t rva = directory->VirtualAddress;; rva += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto* descriptor = image.at<IMAGE_IMPORT_DESCRIPTOR>(rva);
        if (descriptor == nullptr || descriptor->Name == 0) {
            return 0;
        }
        if (descriptor->FirstThunk == 0 || !image.nameEquals(descriptor->Name, dll, true)) {
            continue;
        }
        if (descriptor->OriginalFirstThunk != 0) {
            if (const std::uintptr_t slot = NamedSlot(image, *descriptor, function); slot != 0) {
                return slot;
            }
            continue;
        }
        if (!bound) {
            bound = LoadedAddress(dll, function);
        }
        if (*bound == 0) {
            continue;
        }
        const BoundSlots slots = SlotsBoundTo(image, *descriptor, *bound);
        if (slots.count == 1) {
            return slots.first;
        }
        if (slots.count > 1) {
            return 0;
        }
    }
}

}  // namespace

IatHook::IatHook(std::string dllName, std::string functionName, std::uint64_t fnCallback, std::uint64_t* savedEntry,
                 std::wstring moduleFileName)
    : m_dllName(std::move(dllName)),
      m_functionName(std::move(functionName)),
      m_fnCallback(fnCallback),
      m_savedEntry(savedEntry),
      m_moduleFileName(std::move(moduleFileName)) {}

IatHook::~IatHook() {
    if (m_hooked) {
        IatHook::unHook();
    }
}

bool IatHook::hook() {
    if (m_hooked || m_savedEntry == nullptr || m_fnCallback == 0 ||
        m_fnCallback > std::numeric_limits<std::uint32_t>::max() || m_moduleFileName.empty()) {
        return false;
    }
    const HMODULE module = GetModuleHandleW(m_moduleFileName.c_str());
    if (module == nullptr) {
        return false;
    }
    const std::uintptr_t slot = FindImportSlot(module, m_dllName, m_functionName);
    if (slot == 0) {
        return false;
    }
    std::uint32_t former = 0;
    std::memcpy(&former, reinterpret_cast<const void*>(slot), kSlotSize);
    const auto callback = static_cast<std::uint32_t>(m_fnCallback);
    const std::uint64_t previous = *m_savedEntry;
    // The former value is in place before the entry leads to the callback.
    __atomic_store_n(m_savedEntry, std::uint64_t{former}, __ATOMIC_SEQ_CST);
    if (!swapBytes(slot, reinterpret_cast<const std::uint8_t*>(&former),
                   reinterpret_cast<const std::uint8_t*>(&callback), kSlotSize)) {
        __atomic_store_n(m_savedEntry, previous, __ATOMIC_SEQ_CST);
        return false;
    }
    m_module = module;
    m_slot = slot;
    m_former = former;
    m_hooked = true;
    return true;
}

bool IatHook::unHook() {
    if (!m_hooked) {
        return false;
    }
    // The entry goes away with its module; an address that no longer lies in it is left alone.
    HMODULE owner = nullptr;
    const bool present =
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(m_slot), &owner) &&
        owner == static_cast<HMODULE>(m_module);
    if (present) {
        // Put back only while the entry still leads to the callback. A value written since is someone else's (a tool
        // that hooked the entry after us, or one that put back what it saved before us) and stays theirs.
        const auto callback = static_cast<std::uint32_t>(m_fnCallback);
        const auto entry = [this] {
            std::uint32_t seen = 0;
            std::memcpy(&seen, reinterpret_cast<const void*>(m_slot), kSlotSize);
            return seen;
        };
        if (entry() == callback &&
            !swapBytes(m_slot, reinterpret_cast<const std::uint8_t*>(&callback),
                       reinterpret_cast<const std::uint8_t*>(&m_former), kSlotSize) &&
            entry() == callback) {
            return false;  // the entry could not be written: still hooked
        }
    }
    __atomic_store_n(m_savedEntry, std::uint64_t{0}, __ATOMIC_SEQ_CST);
    m_hooked = false;
    return true;
}

}  // namespace PLH
