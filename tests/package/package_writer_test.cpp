#include "entry_check.h"
#include "library_limits.h"
#include "name_rules.h"
#include "package_test_support.h"
#include "path_chars.h"
#include "path_text.h"
#include "tool_system.h"
#include "tool_system_internal.h"

#include <functional>
#include <sstream>

#include <zstd.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;

TEST(PackageWriterRules, PatternsMatchWholeRelativePaths) {
    struct Case {
        const char* pattern;
        const char* path;
        bool matches;
    };
    const Case cases[] = {
        {"*", "a/b/c.png", true},
        {"*.png", "a/b/c.png", true},
        {"*.png", "a/b/c.png.bak", false},
        {"*.PNG", "a/b/c.png", true},
        {"data/*", "Data/x/y.txt", true},
        {"data/*", "other/data/y.txt", false},
        {"*/bg??.png", "a/bg01.png", true},
        {"*/bg??.png", "a/bg1.png", false},
        {"a*b*c", "aXXbYYbZZc", true},
        {"a*b*c", "aXXbYYcZZ", false},
        {"", "", true},
        {"", "a", false},
        {"**", "", true},
        {"data\\*.txt", "Data/a.txt", true},  // written the Windows way
        // '?' is one character, of however many bytes.
        {"data/?.txt", "data/\xE8\xAA\xAC.txt", true},
        {"???.ogg", "\xE6\x88\xA6\xE9\x97\x98\xE6\x9B\xB2.ogg", true},
        {"???.ogg", "\xE8\xAA\xAC.ogg", false},
        {"?", "\xF0\x9F\x98\x80", true},
        {"\xC3\x89*", "\xC3\xA9t\xC3\xA9", false},  // only ASCII letters match either case
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchesPattern(c.pattern, c.path), c.matches) << c.pattern << " ~ " << c.path;
    }
}

TEST(PackageWriterRules, LaterRulesOverrideEarlierOnes) {
    WriterOptions options;
    options.rules = {{"*", Storage::Compress, true}, {"*.ogg", Storage::Encrypt, {}}, {"voice/*", {}, false}};
    const EntryOptions ogg = ResolveEntryOptions(options.rules, "bgm/a.ogg");
    EXPECT_EQ(ogg.storage, Storage::Encrypt);
    EXPECT_TRUE(ogg.preload);
    const EntryOptions voice = ResolveEntryOptions(options.rules, "voice/a.ogg");
    EXPECT_EQ(voice.storage, Storage::Encrypt);
    EXPECT_FALSE(voice.preload);
    EXPECT_EQ(ResolveEntryOptions({}, "x").storage, Storage::Auto);

    EXPECT_EQ(MethodFor(Storage::Store, false), 0);
    EXPECT_EQ(MethodFor(Storage::Compress, false), 2);
    EXPECT_EQ(MethodFor(Storage::Compress, true), 3);
    EXPECT_EQ(MethodFor(Storage::Both, true), 4);
    EXPECT_EQ(MethodFor(Storage::Encrypt, false), 5);
    EXPECT_EQ(MethodFor(Storage::Encrypt, true), 6);
    EXPECT_EQ(MethodFor(Storage::Both, false), 7);
    EXPECT_THROW(MethodFor(Storage::Store, true), PackageWriterError);
}

// What the library holds at once to open an entry, against the most it can.
TEST(PackageWriterRules, MemoryTheLibraryNeedsToOpenAnEntry) {
    struct Case {
        std::uint8_t method;
        std::uint64_t stored, decoded, needed;
    };
    constexpr std::uint64_t MiB = 1 << 20;
    const Case cases[] = {
        {0, 400 * MiB, 400 * MiB, 400 * MiB},                 // served as read
        {2, 100 * MiB, 400 * MiB, 500 * MiB},                 // read, decompressed
        {5, 400 * MiB + 16, 400 * MiB, 1200 * MiB + 32},      // read, decrypted, copied out
        {4, 100 * MiB + 16, 400 * MiB, 600 * MiB + 32},       // read, decrypted, decompressed
        {9, 400 * MiB, 0, 400 * MiB},                         // read like 0
        {5, 0, 0, 0},
    };
    for (const Case& c : cases) {
        PackageEntry entry;
        entry.method = c.method;
        entry.storedSize = c.stored;
        entry.decodedSize = c.decoded;
        EXPECT_EQ(LibraryFetchMemory(entry), c.needed) << unsigned{c.method} << " " << c.stored;
    }
    EXPECT_LT(800 * MiB, LibraryFetchLimit);
    EXPECT_GT(1200 * MiB, LibraryFetchLimit);
}

// Before a file is read, its size alone tells whether the way it is to be stored can be opened: the
// least that way can need, against the limit, at the boundary.
TEST(PackageWriterRules, FilesTheLibraryCannotOpenAreKnownBySize) {
    const std::uint64_t limit = LibraryFetchLimit;
    struct Case {
        std::uint64_t size;
        Storage storage;
        bool opens;
    };
    const Case cases[] = {
        {limit, Storage::Store, true},
        {limit + 1, Storage::Store, false},
        {(limit - 32) / 3, Storage::Encrypt, true},  // stored, decrypted and copied out: 3 n + 32
        {(limit - 32) / 3 + 1, Storage::Encrypt, false},
        {limit, Storage::Compress, true},  // might compress to nothing
        {limit - 32, Storage::Auto, true},
        {limit - 31, Storage::Auto, false},
        {limit + 1, Storage::Both, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(!WhyLibraryCannotOpenFile(c.size, c.storage), c.opens) << c.size << " " << static_cast<int>(c.storage);
    }
}

// What a game that is not large-address-aware may not hold, alone or as preloaded entries together,
// at the boundary; a warning that stays apart from the library's limit.
TEST(PackageWriterRules, EntriesAGameMayNotHold) {
    const std::uint64_t figure = UnawareGameMemory;
    auto entry = [](std::uint8_t method, std::uint64_t stored, std::uint64_t decoded) {
        PackageEntry made;
        made.method = method;
        made.storedSize = stored;
        made.decodedSize = decoded;
        return made;
    };
    EXPECT_FALSE(WhyGameMayNotHold(entry(0, figure, figure)));
    EXPECT_TRUE(WhyGameMayNotHold(entry(0, figure + 1, figure + 1)));
    EXPECT_FALSE(WhyLibraryCannotOpen(entry(0, figure + 1, figure + 1)));
    EXPECT_TRUE(WhyGameMayNotHold(entry(6, figure / 2, figure / 2)));  // read, decrypted, copied out
    struct Case {
        const char* what;
        std::vector<PackageEntry> entries;
        bool warned;
    };
    const std::uint64_t half = figure / 2;
    const Case cases[] = {
        // Stored bytes held together, and on top what opening the largest adds (decoded, decrypted).
        {"exactly", {entry(3, half - 10, 10), entry(3, half - 10, 20)}, false},
        {"one byte more", {entry(3, half - 10, 10), entry(3, half - 10, 21)}, true},
        {"not preloaded", {entry(2, half, 10), entry(7, half, 20)}, false},
        {"one alone", {entry(6, figure, figure), entry(0, figure, figure)}, false},
        {"three", {entry(4, half / 2, 0), entry(4, half / 2, 0), entry(6, half, half)}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WhyGameMayNotHoldPreloaded(c.entries).has_value(), c.warned) << c.what;
    }
}

// Figures beside a limit never contradict it: what is needed is rounded up, what can be had down.
TEST(PackageWriterRules, SizesInMessages) {
    constexpr std::uint64_t MiB = 1 << 20;
    EXPECT_EQ(MibText(1024 * MiB, Rounding::Down), "1,024 MiB");
    EXPECT_EQ(MibText(1024 * MiB + 1, Rounding::Up), "1,024.01 MiB");
    EXPECT_EQ(MibText(1024 * MiB - 1, Rounding::Down), "1,023.99 MiB");
    EXPECT_EQ(MibText(409600, Rounding::Up), "0.40 MiB");
    EXPECT_EQ(MibText(2147483640, Rounding::Up), "2,048.00 MiB");
    EXPECT_EQ(MibText(0, Rounding::Up), "0 MiB");
}

// What the game can never ask for, and the nearest names it can.
TEST(PackageWriterRules, NamesTheGameCannotOpen) {
    const std::string longest = std::string(120, 'd') + "/" + std::string(120, 'e') + "/" + std::string(14, 'f');
    const std::string astral = std::string(250, 'a') + "/\xF0\x9F\x98\x80.txt";  // the emoji takes two units
    struct Case {
        std::string path;
        const char* why;  // nullptr: the game can open it
        const char* also = "";
    };
    const Case cases[] = {
        {"data/script.txt", nullptr},
        {".hidden/a.b.c", nullptr},
        {"data/con/a.txt", nullptr},  // only the last name can be a device
        {"console.txt", nullptr},
        {"com10.txt", nullptr},
        {"com.txt", nullptr},
        {"lpt10", nullptr},
        {"conin.txt", nullptr},
        {"\xE7\xBF\xBB\xE8\xA8\xB3/\xE8\xAF\xB4.txt", nullptr},  // outside Shift-JIS, but an ANSI reading may carry it
        {longest, nullptr},
        {longest + "f", "is 257 characters long"},
        {astral, "is 257 characters long"},
        {"trail.", "'trail.' ends in a dot"},
        {"data./a.txt", "'data.' ends in a dot"},
        {"a /b.txt", "'a ' ends in a space"},
        {"a\\b.txt", "holds a backslash"},
        {"c:a.txt", "holds a colon"},
        {"data/stream.txt:x", "holds a colon"},
        {"what?.txt", "'what?.txt' holds '?', which Windows allows in no file name"},
        {"a/b|c", "holds '|'"},
        {"tab\there.txt", "'tab\\x09here.txt' holds the control character U+0009"},
        {"data/Nul", "'Nul' is a device name: Windows opens the device NUL"},
        {"LPT9", "the device LPT9"},
        {"con.txt", "the device CON"},
        {"a/aux.dat.bak", "the device AUX"},
        {"prn  .txt", "the device PRN"},
        {"Com0.log", "the device COM0"},
        {"conIN$", "the device CONIN$"},
        {"CONOUT$.txt", "the device CONOUT$"},
        {"com\xC2\xB9.txt", "the device COM\xC2\xB9"},
        {"LPT\xC2\xB3", "the device LPT\xC2\xB3"},
        // Characters that code page 932 gives, or 936, each for the whole path.
        {"\xEF\xBD\x9E.txt", nullptr},                             // U+FF5E, which Shift-JIS 0x8160 gives
        {"\xEF\xBD\xB1\xEF\xBD\xB2.txt", nullptr},                 // half-width katakana: 932 only
        {"\xE2\x82\xAC \xE2\x80\x94.txt", nullptr},                 // U+20AC and U+2014: 936 only
        {"\xE3\x81\x8C/\xC3\xA9.txt", nullptr},                      // U+304C, U+00E9 precomposed: 936
        // Characters neither gives, and what the game gives in their place.
        {"data/\xE6\xB3\xA2\xE3\x80\x9C.txt", "holds U+301C ('\xE3\x80\x9C')", "asks for U+FF5E ('\xEF\xBD\x9E')"},
        {"\xE2\x88\x92""1.txt", "holds U+2212", "asks for U+FF0D"},
        {"\xE3\x81\x8B\xE3\x82\x99.txt", "holds U+304B ('\xE3\x81\x8B') followed by the combining mark U+3099",
         "asks for U+304C ('\xE3\x81\x8C')"},
        {"cafe\xCC\x81.txt", "followed by the combining mark U+0301", "asks for U+00E9"},
        {"\xC2\xA5.txt", "holds U+00A5 ('\xC2\xA5'), which neither code page", "gives"},
        {"\xF0\x9F\x98\x80.txt", "holds U+1F600"},
        {"\xEF\xBD\xB1/\xE8\xAF\xB4.txt",
         "mixes code pages: U+FF71 ('\xEF\xBD\xB1') is only in code page 932, U+8BF4 ('\xE8\xAF\xB4') only in 936"},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> why = WhyGameCannotOpen(c.path);
        if (c.why == nullptr) {
            EXPECT_EQ(why, std::nullopt) << c.path;
        } else {
            ASSERT_TRUE(why) << c.path;
            EXPECT_NE(why->find(c.why), std::string::npos) << c.path << ": " << *why;
            EXPECT_NE(why->find(c.also), std::string::npos) << c.path << ": " << *why;
        }
    }
}

#ifdef _WIN32
// The generated tables of the characters a game path can hold, held against the platform's own
// code pages: what MultiByteToWideChar gives for every sequence of one or two bytes.
TEST(PackageWriterRules, PathCharactersAreThePlatformsOwn) {
    for (const unsigned codePage : {ShiftJisCodePage, ChineseCodePage}) {
        std::vector<bool> gives(0x10000);
        for (int lead = 1; lead < 256; ++lead) {
            const bool pair = IsDBCSLeadByteEx(codePage, static_cast<BYTE>(lead));
            for (int trail = pair ? 1 : 0; trail < (pair ? 256 : 1); ++trail) {
                const char bytes[2] = {static_cast<char>(lead), static_cast<char>(trail)};
                wchar_t wide[2];
                if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes, pair ? 2 : 1, wide, 2) == 1) {
                    gives[wide[0]] = true;
                }
            }
        }
        int differences = 0;
        for (char32_t c = 0; c < 0x10000 && differences < 20; ++c) {
            // Left out of the tables: Python's codecs and Windows fill the private use area differently.
            if (c >= 0xE000 && c < 0xF900) {
                continue;
            }
            if (gives[c] != CodePageGives(codePage, c)) {
                ++differences;
                ADD_FAILURE() << "code page " << codePage << ", U+" << std::hex << unsigned{c} << ": the platform "
                              << (gives[c] ? "gives" : "does not give") << " it";
            }
        }
    }
}
#endif

class PackageWriterTest : public PackageFolderTest {
protected:
    void SetUp() override {
        PackageFolderTest::SetUp();
        // What a package is made for must be a 32-bit Windows DLL.
        WriteFileAtomically(library_, StandInLibrary(RandomBytes(4096)));
        secret_ = MasterSecretOf(library_);
        input_ = root_ / "input";
        fs::create_directories(input_ / "Data" / "Sub");
    }

    void Put(const fs::path& relative, const std::vector<std::uint8_t>& content) const {
        fs::create_directories((input_ / relative).parent_path());
        WriteFileAtomically(input_ / relative, content);
    }

    // Files other than the package itself in the game folder (temporary files left behind).
    std::size_t StrayFiles() const {
        std::size_t count = 0;
        for (const auto& item : fs::directory_iterator(game_)) {
            count += item.path().filename() != PackagePath().filename();
        }
        return count;
    }

    fs::path input_;
};

// Every storage choice through the writer and back through the reader.
TEST_F(PackageWriterTest, RoundTripsEveryStorage) {
    struct Case {
        std::string path;
        std::vector<std::uint8_t> content;
        std::optional<Storage> storage;
        bool preload;
        std::uint8_t method;
    };
    const std::vector<std::uint8_t> noise = RandomBytes(3000);
    // Larger than two of the pieces (4 MiB) a file is read and compressed in.
    const std::vector<std::uint8_t> largeNoise = RandomBytes(9 << 20);
    const std::vector<Case> cases = {
        {"large/text.txt", Pattern(9 << 20), {}, false, 7},
        {"large/noise.bin", largeNoise, {}, false, 5},
        {"large/compressed-noise.bin", largeNoise, Storage::Compress, false, 2},
        {"large/stored.bin", largeNoise, Storage::Store, false, 0},
        {"auto/text.txt", Pattern(5000), {}, false, 7},
        {"auto/noise.bin", noise, {}, false, 5},
        {"auto/preloaded.txt", Pattern(5000, 1), {}, true, 4},
        {"auto/preloaded-noise.bin", noise, {}, true, 6},
        {"store/a.txt", Pattern(700), Storage::Store, false, 0},
        {"compress/a.txt", Pattern(700), Storage::Compress, false, 2},
        {"compress/b.txt", Pattern(700, 2), Storage::Compress, true, 3},
        {"encrypt/a.txt", Pattern(700), Storage::Encrypt, false, 5},
        {"encrypt/b.txt", Pattern(700, 2), Storage::Encrypt, true, 6},
        {"both/a.txt", noise, Storage::Both, false, 7},
        {"both/b.txt", Pattern(700, 2), Storage::Both, true, 4},
        {"both/empty", {}, Storage::Both, false, 7},
        {"store/empty", {}, Storage::Store, false, 0},
        {"Data/Sub/Mixed Case \xC3\xA9\xE4\xB8\xAD.txt", Pattern(10), Storage::Encrypt, false, 5},
    };
    WriterOptions options;
    options.zstdLevel = 3;
    for (const Case& c : cases) {
        Put(fs::path(std::u8string(c.path.begin(), c.path.end())), c.content);
        options.rules.push_back({c.path, c.storage, c.preload});
    }
    const WriteSummary summary = WritePackage(library_, input_, PackagePath(), options);
    EXPECT_EQ(summary.files, cases.size());
    EXPECT_EQ(summary.packageBytes, fs::file_size(PackagePath()));
    EXPECT_EQ(StrayFiles(), 0u);

    Load();
    ASSERT_EQ(PackageStreams.size(), 1u);
    EXPECT_EQ(PackageIndex.size(), cases.size() + 1);  // and the manifest
    EXPECT_EQ(ManifestKeyToPath.size(), cases.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Digest32 key = HashPathKey(c.path);
        ASSERT_TRUE(PackageIndex.contains(key));
        EXPECT_EQ(PackageIndex.at(key).entry.method, c.method);
        EXPECT_EQ(PreloadedEntries.contains(key), IsPreloadedMethod(c.method));
        const auto data = GetPackageEntryData(key);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(*data, c.content);
        const std::u16string path = fs::path(std::u8string(c.path.begin(), c.path.end())).generic_u16string();
        EXPECT_EQ(ManifestKeyToPath.at(key), std::wstring(path.begin(), path.end()));
    }
    // The manifest itself is stored encrypted and not compressed.
    EXPECT_EQ(PackageIndex.at(ManifestKey).entry.method, 5);
}

TEST_F(PackageWriterTest, OverwritesAnOlderPackage) {
    Put("a.txt", Bytes("first"));
    WritePackage(library_, input_, PackagePath(), {});
    Put("a.txt", Bytes("second"));
    WritePackage(library_, input_, PackagePath(), {});
    EXPECT_EQ(StrayFiles(), 0u);
    Load();
    EXPECT_EQ(*GetPackageEntryData(HashPathKey("a.txt")), Bytes("second"));
}

// Bad input: a clear error, and the old package (if any) stays as it was, with nothing beside it.
TEST_F(PackageWriterTest, FailuresLeaveNoPartialPackage) {
    Put("a.txt", Bytes("old"));
    WritePackage(library_, input_, PackagePath(), {});
    const auto before = fs::last_write_time(PackagePath());
    const std::uintmax_t sizeBefore = fs::file_size(PackagePath());

    Put("z/late.txt", Bytes("a file stored plain cannot be preloaded"));
    Put("zz/huge.bin", {});
    fs::resize_file(input_ / "zz" / "huge.bin", std::uintmax_t{1} << 31);

    struct Case {
        const char* what;
        fs::path library;
        fs::path input;
        fs::path output;
        WriterOptions options;
        const char* message;
    };
    WriterOptions storePreload;
    storePreload.rules = {{"z/*", Storage::Store, true}};
    WriterOptions badLevel;
    badLevel.zstdLevel = 0;
    fs::create_directories(root_ / "hollow" / "sub");
    WriteFileAtomically(root_ / "notes.txt", Bytes("not a library"));
    const Case cases[] = {
        {"no files", library_, root_ / "hollow", PackagePath(), {}, "holds no files"},
        {"library not a DLL", root_ / "notes.txt", input_, PackagePath(), {}, "is not a 32-bit Windows DLL"},
        {"missing library", root_ / "absent.dll", input_, PackagePath(), {}, "cannot read library file"},
        {"missing input folder", library_, root_ / "absent", PackagePath(), {}, "does not exist"},
        {"input is a file", library_, library_, PackagePath(), {}, "is not a folder"},
        {"output folder missing", library_, input_, root_ / "absent" / "p.bin", {}, "does not exist"},
        {"file of 2 GiB", library_, input_, PackagePath(), {}, "'zz/huge.bin' (2,048 MiB): it is larger than the 1,024 MiB"},
        {"plain file preloaded", library_, input_, PackagePath(), storePreload, "cannot be preloaded"},
        {"zstd level 0", library_, input_, PackagePath(), badLevel, "zstd level"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            WritePackage(c.library, c.input, c.output, c.options);
            ADD_FAILURE() << "no error";
        } catch (const PackageWriterError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        EXPECT_EQ(fs::last_write_time(PackagePath()), before);
        EXPECT_EQ(fs::file_size(PackagePath()), sizeBefore);
        EXPECT_EQ(StrayFiles(), 0u);
        EXPECT_FALSE(fs::exists(root_ / "absent"));
    }
}

#ifndef _WIN32
// Where the file system keeps letter case apart, two such files would share one path key.
TEST_F(PackageWriterTest, RefusesPathsThatDifferOnlyInCase) {
    Put("Data/a.txt", Bytes("1"));
    Put("data/A.txt", Bytes("2"));
    EXPECT_THROW(WritePackage(library_, input_, PackagePath(), {}), PackageWriterError);
    EXPECT_FALSE(fs::exists(PackagePath()));
}
#endif

#ifndef _WIN32
// The system's reason reaches the message; a limit on file sizes stands in for a full disk. Written
// without a name and, as on file systems that cannot, under a temporary one: neither is left behind,
// and a package that can be written is written either way.
TEST_F(PackageWriterTest, AFailedWriteSaysWhy) {
    Put("noise.bin", RandomBytes(256 * 1024));
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        UnnamedTemporaryFiles = unnamed;
        struct rlimit saved {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = saved;
        limited.rlim_cur = 64 * 1024;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        std::string message;
        try {
            WritePackage(library_, input_, PackagePath(), {});
        } catch (const PackageWriterError& error) {
            message = error.what();
        }
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_NE(message.find("cannot write '" + PackagePath().string() + "': " + std::generic_category().message(EFBIG)),
                  std::string::npos)
            << message;
        EXPECT_FALSE(fs::exists(PackagePath()));
        EXPECT_EQ(StrayFiles(), 0u);
        WritePackage(library_, input_, PackagePath(), {});
        EXPECT_EQ(StrayFiles(), 0u);
        fs::remove(PackagePath());
    }
    UnnamedTemporaryFiles = true;
}
#endif

// Only a file on disk is read: a device or a pipe is refused at once, and on Windows a file whose
// name Win32 takes for a device is read as that file.
TEST_F(PackageWriterTest, ReadsOnlyFilesOnDisk) {
    std::vector<std::uint8_t> bytes(64);
#ifdef _WIN32
    std::wstring verbatim = L"\\\\?\\" + (input_ / L"nul.txt").wstring();
    std::replace(verbatim.begin(), verbatim.end(), L'/', L'\\');
    const HANDLE file = CreateFileW(verbatim.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, "a file's bytes", 14, &written, nullptr);
    CloseHandle(file);
    FileReader reader(input_ / L"nul.txt");
    EXPECT_EQ(reader.Size(), 14u);
    bytes.resize(reader.Read(bytes));
    EXPECT_EQ(bytes, Bytes("a file's bytes"));
    EXPECT_THROW(FileReader{L"NUL"}, SystemError);
    // Gone once the reader closes it: std::filesystem::remove_all, too, would take it for the
    // device (and never end).
    DeleteFileW(verbatim.c_str());
#else
    ASSERT_EQ(mkfifo((input_ / "pipe").c_str(), 0600), 0);
    EXPECT_THROW(FileReader{input_ / "pipe"}, SystemError);
    EXPECT_THROW(FileReader{"/dev/zero"}, SystemError);
    Put("file", Bytes("a file's bytes"));
    FileReader reader(input_ / "file");
    bytes.resize(reader.Read(bytes));
    EXPECT_EQ(bytes, Bytes("a file's bytes"));
#endif
    reader.Rewind();
    std::vector<std::uint8_t> again(4);
    EXPECT_EQ(reader.Read(again), 4u);
    EXPECT_EQ(again, Bytes("a fi"));
}

#ifdef _WIN32
// On Windows no other program writes to a file while the writer reads it: a write is refused for as
// long as the file is open for reading, and a file open for writing elsewhere is not read.
TEST_F(PackageWriterTest, KeepsWritersOutWhileReading) {
    Put("a.txt", Bytes("the file's bytes"));
    const std::wstring path = (input_ / "a.txt").wstring();
    auto openToWrite = [&] {
        return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    };
    {
        FileReader reader(input_ / "a.txt");
        EXPECT_EQ(openToWrite(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    const HANDLE writer = openToWrite();
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_THROW(FileReader{input_ / "a.txt"}, SystemError);
    CloseHandle(writer);
}

std::size_t InputReads = 0;

// What another program holds open is refused before any file is packed, however late its turn would
// come: an input file that cannot be opened for reading, and an output that cannot be replaced, as
// the library holds its package while the game runs. The package stays as it was. (The checks read
// small files whole, sparing them a second open: a.bin is larger, and must not have been read.)
TEST_F(PackageWriterTest, RefusesWhatAnotherProgramHoldsBeforeReadingAny) {
    Put("a.bin", RandomBytes(1 << 20));
    Put("z.txt", Bytes("held open"));
    WritePackage(library_, input_, PackagePath(), {});
    const auto written = fs::last_write_time(PackagePath());
    HANDLE held = INVALID_HANDLE_VALUE;
    struct Case {
        const char* what;
        std::function<void()> hold, release;
        const char* message;
    };
    const Case cases[] = {
        {"an input file",
         [&] {
             held = CreateFileW((input_ / "z.txt").wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
             ASSERT_NE(held, INVALID_HANDLE_VALUE);
         },
         [&] { CloseHandle(held); }, "cannot read input file 'z.txt': "},
        {"the package, by the library",
         [&] {
             Load();
             ASSERT_EQ(PackageStreams.size(), 1u);
         },
         [] { ShutdownPackageReader(nullptr); }, "is open in another program (the game, perhaps)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.hold();
        InputReads = 0;
        InputReadHook = [](const std::string&, std::uint64_t) { ++InputReads; };
        std::string message;
        try {
            WritePackage(library_, input_, PackagePath(), {});
        } catch (const PackageWriterError& error) {
            message = error.what();
        }
        InputReadHook = nullptr;
        c.release();
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_EQ(InputReads, 0u);
        EXPECT_EQ(fs::last_write_time(PackagePath()), written);
        EXPECT_EQ(StrayFiles(), 0u);
    }
}
#endif

// The temporary file beside the output fits wherever the output does: a name that leaves no room for
// ".XXXXXXXX.tmp" is cut, between two characters, so that the temporary name is no longer than the
// output's, counted in bytes and in UTF-16 units alike.
TEST(PackageWriterRules, TemporaryNamesFitBesideTheOutput) {
    auto times = [](std::string_view text, std::size_t count) {
        std::string repeated;
        for (std::size_t i = 0; i < count; ++i) {
            repeated += text;
        }
        return repeated;
    };
    const std::string kana = "\xE3\x81\x82";           // 3 bytes, one unit
    const std::string emoji = "\xF0\x9F\x98\x80";     // 4 bytes, two units
    struct Case {
        std::string name;
        bool whole;  // kept whole before the suffix
    };
    const Case cases[] = {
        {"Quillmere_cn.bin", true},
        {std::string(128, 'n'), true},
        {times(kana, 42), true},
        {std::string(129, 'n'), false},
        {std::string(246, 'n') + ".bin", false},
        {std::string(255, 'n'), false},
        {times(kana, 85), false},
        {std::string(241, 'n') + emoji + std::string(9, 'n'), false},
        {times(emoji, 63), false},
    };
    for (const Case& c : cases) {
        const fs::path temporary = TemporaryPathFor(fs::path("game") / PathOfUtf8(c.name));
        EXPECT_EQ(temporary.parent_path(), fs::path("game"));
        const std::optional<std::string> name = Utf8Of(temporary.filename());
        ASSERT_TRUE(name) << c.name;  // not cut inside a character
        ASSERT_GT(name->size(), 13u);
        const std::string kept = name->substr(0, name->size() - 13);
        EXPECT_TRUE(name->ends_with(".tmp") && (*name)[kept.size()] == '.') << *name;
        EXPECT_TRUE(c.name.starts_with(kept)) << *name;
        EXPECT_EQ(kept == c.name, c.whole) << *name;
        if (!c.whole) {
            EXPECT_LE(name->size(), c.name.size()) << *name;
            EXPECT_LE(Utf16Length(*name), Utf16Length(c.name)) << *name;
        }
    }
}

TEST_F(PackageWriterTest, RefusesAFileAtTheManifestPath) {
    Put("Internal/Manifest", Bytes("not a manifest"));
    EXPECT_THROW(WritePackage(library_, input_, PackagePath(), {}), PackageWriterError);
    EXPECT_FALSE(fs::exists(PackagePath()));
}

TEST_F(PackageWriterTest, ListsAndChecksAPackageWithTheReader) {
    Put("Data/Sub/Text.txt", Pattern(100));
    Put("empty", {});
    WritePackage(library_, input_, PackagePath(), {});
    std::ostringstream listing;
    EXPECT_EQ(ListPackage(library_, PackagePath(), true, listing), 0u);
    const std::string text = listing.str();
    EXPECT_NE(text.find("Data/Sub/Text.txt  ok"), std::string::npos) << text;
    EXPECT_NE(text.find("(manifest)  ok"), std::string::npos) << text;
    EXPECT_NE(text.find("3 entries, 2 manifest paths, 0 damaged"), std::string::npos) << text;
    EXPECT_TRUE(PackageIndex.empty());  // the reader's globals are emptied again
    EXPECT_EQ(PackageNames, std::vector<std::wstring>{L"Quillmere_cn.bin"});

    // A damaged payload shows as a failed entry; another library cannot read the package at all.
    PackageLayout layout = NewPackageLayout();
    AddEntry(layout, Entry("bad", Pattern(100), 5)).nonce[0] ^= 1;
    AddEntry(layout, Manifest({{"bad", u"bad"}}));
    WriteLayout(layout);
    std::ostringstream damaged;
    EXPECT_EQ(ListPackage(library_, PackagePath(), true, damaged), 1u);
    EXPECT_NE(damaged.str().find("bad  DAMAGED: its stored bytes do not authenticate"), std::string::npos);
    std::ostringstream ignored;
    EXPECT_THROW(ListPackage(input_ / "empty", PackagePath(), false, ignored), PackageWriterError);
}

// What nothing can check is not called ok, and fails no check: bytes stored plain, and a zstd frame
// without a checksum (as packages were written before), which still opens.
TEST_F(PackageWriterTest, CheckSaysOkOnlyForWhatItChecked) {
    const std::vector<std::uint8_t> content = Pattern(3000);
    EncodedEntry older = Entry("older", content, 2);
    older.payload.resize(ZSTD_compressBound(content.size()));
    older.payload.resize(ZSTD_compress(older.payload.data(), older.payload.size(), content.data(), content.size(), 3));
    older.entry.storedSize = older.payload.size();
    PackageLayout layout = NewPackageLayout();
    AddEntry(layout, Entry("plain", Pattern(100), 0));
    AddEntry(layout, Entry("plain, empty", {}, 0));
    AddEntry(layout, std::move(older));
    AddEntry(layout, Entry("compressed", content, 3));
    AddEntry(layout, Entry("compressed and encrypted", content, 7));
    AddEntry(layout, Manifest({{"plain", u"plain"},
                               {"plain, empty", u"plain, empty"},
                               {"older", u"older"},
                               {"compressed", u"compressed"},
                               {"compressed and encrypted", u"compressed and encrypted"}}));
    WriteLayout(layout);
    std::ostringstream listing;
    EXPECT_EQ(ListPackage(library_, PackagePath(), true, listing), 0u);
    const std::string text = listing.str();
    for (const char* line : {"plain  NOT CHECKABLE: stored plain", "plain, empty  ok",
                             "older  NOT CHECKABLE: compressed without zstd's checksum", "compressed  ok",
                             "compressed and encrypted  ok", ", 0 damaged, 2 not checkable"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    Load();
    EXPECT_EQ(*GetPackageEntryData(HashPathKey("older")), content);
}

// What the library opens but a game that is not large-address-aware may not hold is packed, warned
// of by name, and marked by a check that still passes: one file alone, and preloaded files together.
TEST_F(PackageWriterTest, WarnsOfWhatAGameMayNotHold) {
    struct Restore {
        std::uint64_t saved = UnawareGameMemory;
        ~Restore() { UnawareGameMemory = saved; }
    } restore;
    constexpr std::size_t KiB = 1024;
    UnawareGameMemory = 3 << 20;
    Put("movie.mpg", RandomBytes((3 << 20) + 1));  // plain
    Put("small.bin", RandomBytes(900 * KiB));       // read, decrypted, copied out: 2,700 KiB and 48 bytes
    Put("voice/a.ogg", RandomBytes(700 * KiB));     // 2,100 KiB alone; with b.ogg's stored bytes, 2,800
    Put("voice/b.ogg", RandomBytes(700 * KiB));
    WriterOptions options;
    options.rules = {{"*", Storage::Encrypt, {}}, {"*.mpg", Storage::Store, {}}, {"voice/*", {}, true}};
    std::vector<std::string> warnings;
    options.warn = [&](const std::string& warning) { warnings.push_back(warning); };
    WritePackage(library_, input_, PackagePath(), options);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].find("input file 'movie.mpg' (3.01 MiB): stored plain, it needs 3.01 MiB at once"), 0u)
        << warnings[0];
    EXPECT_NE(warnings[0].find("more than the 3 MiB that a game that is not large-address-aware"), std::string::npos)
        << warnings[0];

    Put("voice/c.ogg", RandomBytes(300 * KiB));  // with it, 3,100 KiB
    warnings.clear();
    WritePackage(library_, input_, PackagePath(), options);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1].find("the 3 preloaded files 'voice/a.ogg', 'voice/b.ogg', 'voice/c.ogg' need 3.03 MiB"), 0u)
        << warnings[1];
    std::ostringstream listing;
    EXPECT_EQ(ListPackage(library_, PackagePath(), true, listing), 0u);
    const std::string text = listing.str();
    for (const char* line : {"movie.mpg  MAY NOT OPEN: stored plain", "small.bin  ok", "voice/a.ogg  MAY NOT OPEN",
                             "voice/c.ogg  MAY NOT OPEN: preloaded", "4 may not open"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

// The check of an entry in pieces finds damaged exactly what the library's own decoding of it whole
// fails on, for every way an entry is stored and damaged; entries of several pieces included.
TEST_F(PackageWriterTest, ChecksEntriesInPiecesAsTheLibraryDecodesThem) {
    const std::vector<std::uint8_t> noise = RandomBytes(5 << 19);  // two and a half pieces
    struct Case {
        const char* name;
        EncodedEntry entry;
        bool damaged;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, std::vector<std::uint8_t> content, std::uint8_t method, bool damaged,
                   auto&& change) {
        EncodedEntry entry = Entry(name, content, method);
        change(entry);
        cases.push_back({name, std::move(entry), damaged});
    };
    const auto same = [](EncodedEntry&) {};
    add("plain", Pattern(100), 0, false, same);
    add("plain as 9", Pattern(100), 9, false, same);
    add("plain, no bytes for 5", {}, 0, true, [](EncodedEntry& e) { e.entry.decodedSize = 5; });
    add("compressed", Pattern(3 << 20), 2, false, same);
    add("compressed, empty", {}, 2, false, same);
    add("compressed, one byte more", Pattern(3000), 2, true, [](EncodedEntry& e) { ++e.entry.decodedSize; });
    add("compressed, one byte fewer", Pattern(3000), 3, true, [](EncodedEntry& e) { --e.entry.decodedSize; });
    add("compressed, cut short", Pattern(3000), 2, true, [](EncodedEntry& e) { e.payload.resize(e.payload.size() - 4); });
    add("compressed, not zstd", Pattern(3000), 2, true, [](EncodedEntry& e) { e.payload[0] ^= 0xFF; });
    // Noise is stored in raw blocks: a flipped bit still decodes, to other bytes.
    add("compressed, a bit flipped", RandomBytes(3000), 2, true, [](EncodedEntry& e) { e.payload[1500] ^= 4; });
    add("encrypted", noise, 5, false, same);
    add("encrypted and compressed", noise, 7, false, same);
    add("encrypted, empty", {}, 6, false, same);
    add("encrypted, changed in the middle", noise, 5, true, [](EncodedEntry& e) { e.payload[3 << 19] ^= 1; });
    add("encrypted, tag changed", noise, 4, true, [](EncodedEntry& e) { e.payload.back() ^= 1; });
    add("encrypted, shorter than a tag", Pattern(100), 5, true, [](EncodedEntry& e) { e.payload.resize(10); });
    add("encrypted, compressed, one byte more", noise, 7, true, [](EncodedEntry& e) { ++e.entry.decodedSize; });
    PackageLayout layout = NewPackageLayout();
    for (Case& c : cases) {
        c.entry.entry.storedSize = c.entry.payload.size();
        AddEntry(layout, c.entry);
    }
    const std::uint64_t end = layout.data.size();
    AddEntry(layout, Entry("beyond the end", Pattern(300), 0)).offset = end - 10;
    AddEntry(layout, Entry("far away", Pattern(300), 5)).offset = ~std::uint64_t{0} - 100;
    layout.data.resize(static_cast<std::size_t>(end));
    cases.push_back({"beyond the end", {}, true});
    cases.push_back({"far away", {}, true});
    WriteLayout(layout);
    Load();
    for (const Case& c : cases) {
        const PackageIndexRecord& record = PackageIndex.at(HashPathKey(c.name));
        const std::optional<std::string> why = CheckEntryBytes(record).damage;
        EXPECT_EQ(why.has_value(), c.damaged) << c.name << ": " << why.value_or("whole");
        EXPECT_EQ(GetPackageEntryData(HashPathKey(c.name)) == nullptr, c.damaged) << c.name << ", as the library reads it";
    }
}

// A manifest the load takes no path from is named, and fails a check.
TEST_F(PackageWriterTest, ListSaysWhenTheManifestCannotBeRead) {
    const Digest32 key = HashPathKey("a.txt");
    // A key and the path "a." without the zero unit that ends it.
    std::vector<std::uint8_t> cutShort(key.size() + 4, 0);
    std::copy(key.begin(), key.end(), cutShort.begin());
    cutShort[key.size()] = 'a';
    cutShort[key.size() + 2] = '.';
    struct Case {
        const char* what;
        std::optional<EncodedEntry> manifest;
        const char* why;
        std::size_t problems;  // found by a check
    };
    EncodedEntry damaged = Manifest({{"a.txt", u"a.txt"}});
    damaged.payload[0] ^= 1;
    const Case cases[] = {
        {"cut short", EncodeEntry(HashPathKey(ManifestPath), cutShort, 5, secret_), "its last record is cut short", 1},
        {"damaged", damaged, "it does not decrypt", 2},  // the manifest's entry fails to decode too
        {"missing", std::nullopt, "the package has none", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PackageLayout layout = NewPackageLayout();
        AddEntry(layout, Entry("a.txt", Pattern(10), 5));
        if (c.manifest) {
            AddEntry(layout, *c.manifest);
        }
        WriteLayout(layout);
        std::ostringstream listing, checked;
        EXPECT_EQ(ListPackage(library_, PackagePath(), false, listing), 0u);
        EXPECT_NE(listing.str().find(std::string("the manifest (the package's list of paths) cannot be read: ") + c.why),
                  std::string::npos)
            << listing.str();
        EXPECT_EQ(ListPackage(library_, PackagePath(), true, checked), c.problems) << checked.str();
    }
}

TEST_F(PackageWriterTest, WarnsOfPatternsThatMatchNoFile) {
    Put("Data/Sub/a.txt", Pattern(100));
    WriterOptions options;
    options.rules = {{"data\\sub\\*", Storage::Store, std::nullopt},
                     {"nothing/*", std::nullopt, true},
                     {"*.ogg", std::nullopt, false},
                     // Shown as names are: nothing that acts on the terminal, nothing that is not text.
                     {"\x1B]0;title\x07\xFF/*", Storage::Encrypt, std::nullopt}};
    std::vector<std::string> warnings;
    options.warn = [&](const std::string& warning) { warnings.push_back(warning); };
    WritePackage(library_, input_, PackagePath(), options);
    EXPECT_EQ(warnings, (std::vector<std::string>{"pattern 'nothing/*' (--preload) matches no file",
                                                  "pattern '*.ogg' (--no-preload) matches no file",
                                                  "pattern '\\x1B]0;title\\x07\\xFF/*' (--method) matches no file"}));
    Load();
    EXPECT_EQ(PackageIndex.at(HashPathKey("Data/Sub/a.txt")).entry.method, 0);
}

TEST(PackageWriterRules, OnlyA32BitWindowsDllIsALibrary) {
    const std::vector<std::uint8_t> dll = StandInLibrary(Bytes("body"));
    // The stand-in with a little-endian 16-bit field changed.
    auto with = [&](std::size_t at, std::uint16_t value) {
        std::vector<std::uint8_t> bytes = dll;
        bytes[at] = static_cast<std::uint8_t>(value);
        bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
        return bytes;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* why;  // nullptr: a DLL
    };
    const Case cases[] = {
        {"stand-in", dll, nullptr},
        {"empty", {}, "it is empty"},
        {"text", Bytes("a text file, not a library"), "it does not begin as a Windows program file does (MZ)"},
        {"DOS program", std::vector<std::uint8_t>(dll.begin(), dll.begin() + 0x40), "it has no PE header"},
        {"PE header beyond the end", with(0x3C, 0x7F00), "it has no PE header"},
        {"64-bit", with(0x44, 0x8664), "it is a 64-bit DLL"},
        {"ARM", with(0x44, 0x01C4), "it is not for x86 (machine 0x01C4)"},
        {"a program", with(0x56, 0x0102), "it is a program, not a DLL"},
        {"PE32+", with(0x58, 0x020B), "it is not a 32-bit (PE32) image"},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> why = WhyNotWindowsDll(c.bytes);
        EXPECT_EQ(why.value_or("a DLL"), c.why ? c.why : "a DLL") << c.what;
    }
}

}  // namespace
