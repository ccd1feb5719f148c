#pragma once
// A game folder with a package made by the writer and real files on disk, the trampoline variables
// on the real kernel32 functions, and helpers that call the hooks the way the game would.
#include "package/package_windows.h"
#include "package/virtual_files.h"

#include <windows.h>

#include <string>
#include <vector>

#include "../package_test_support.h"
#include "runtime/base/trampolines.h"

struct PackagedFile {
    std::string path;  // relative, "/"-separated
    std::vector<std::uint8_t> content;
    std::uint8_t method;
};

// Translated contents in the package; the same paths on disk hold the originals.
inline const std::vector<PackagedFile>& PackagedFiles() {
    static const std::vector<PackagedFile> files = {
        {"data/script.txt", Pattern(70000, 1), 7},  // encrypted and compressed
        {"data/bg/01.png", Pattern(5000, 2), 0},    // plain
        {"data/preload.bin", Pattern(3000, 3), 4},  // preloaded, encrypted and compressed
        {"data/empty.bin", {}, 5},                  // encrypted, empty
    };
    return files;
}
inline const std::vector<std::uint8_t>& ScriptBytes() { return PackagedFiles()[0].content; }

inline std::uint64_t AddressOf(const char* name) {
    return reinterpret_cast<std::uintptr_t>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name));
}

class FileHooksTest : public PackageFolderTest {
protected:
    void SetUp() override {
        PackageFolderTest::SetUp();
        PackageLayout layout = NewPackageLayout();
        for (const PackagedFile& file : PackagedFiles()) {
            AddEntry(layout, Entry(file.path, file.content, file.method));
            WriteDisk(file.path, "original " + file.path);
        }
        // An entry whose stored bytes no longer authenticate; the file also exists on disk.
        AddEntry(layout, Entry("data/broken.txt", Bytes("translated broken"), 5));
        layout.data.back() ^= 0x01;
        WriteDisk("data/broken.txt", "original broken");
        WriteDisk("plain.txt", PlainText());
        WriteLayout(layout);
        Load();
        ASSERT_EQ(PackageIndex.size(), PackagedFiles().size() + 1);

        pfnCreateFileA = AddressOf("CreateFileA");
        pfnSetFilePointer = AddressOf("SetFilePointer");
        pfnReadFile = AddressOf("ReadFile");
        pfnCloseHandle = AddressOf("CloseHandle");
        ASSERT_TRUE(SetCurrentDirectoryW(game_.c_str()));
    }

    void TearDown() override {
        ShutdownPackages();
        pfnCreateFileA = pfnSetFilePointer = pfnReadFile = pfnCloseHandle = 0;
        SetCurrentDirectoryW(root_.parent_path().c_str());
        PackageFolderTest::TearDown();
    }

    void WriteDisk(const std::string& relative, const std::string& text) const {
        const std::filesystem::path path = game_ / relative;
        std::filesystem::create_directories(path.parent_path());
        WriteFileAtomically(path, Bytes(text));
    }

    static std::string PlainText() { return "a real file that no package holds\n"; }

    static HANDLE Open(const char* path, DWORD access = GENERIC_READ, DWORD disposition = OPEN_EXISTING,
                       DWORD flags = FILE_ATTRIBUTE_NORMAL) {
        return HookCreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, flags,
                               nullptr);
    }

    static bool IsVirtual(HANDLE handle) {
        std::lock_guard<std::mutex> lock(VirtualHandlesMutex);
        return VirtualHandles.count(handle) != 0;
    }

    // Everything from the current position to the end, through the hooks.
    static std::vector<std::uint8_t> ReadRest(HANDLE handle, DWORD chunk = 4096) {
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> buffer(chunk);
        for (;;) {
            DWORD count = 0;
            if (!HookReadFile(handle, buffer.data(), chunk, &count, nullptr) || count == 0) {
                return bytes;
            }
            bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + count);
        }
    }
};
