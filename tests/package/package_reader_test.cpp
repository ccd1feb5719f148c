/*
 * Checks the package reader from start to end. Each test writes packages sealed for the fixture's
 * library into its game folder and loads them. It then inspects the globals the load fills:
 * streams, index, preloaded entries, both manifest maps, master secret and game folder. It also
 * checks what GetPackageEntryData serves and what it leaves in EntryCache. A test that loads more
 * than once calls ShutdownPackageReader between loads. A ReaderMaps taken after a load is compared
 * whole with another to prove that a rejected package leaves no trace in the maps.
 */
#include "package_test_support.h"

#include <fstream>
#include <functional>

namespace {

using Layout = TestLayout;

class PackageReaderTest : public PackageFolderTest {
protected:
    // A small sound package: a plain, a preloaded-encrypted and a compressed file, and a manifest.
    TestLayout GoodLayout(const std::string& tag = "") const {
        // The tag goes into every path, so two good layouts with different tags share no keys;
        // either way the manifest maps the tagged plain file to the untagged path
        // 'data/plain.txt'.
        TestLayout layout;
        AddEntry(layout, Entry("data/plain" + tag + ".txt", Bytes("plain" + tag), 0));
        AddEntry(layout, Entry("data/both" + tag + ".txt", Pattern(3000), 4));
        AddEntry(layout, Entry("data/packed" + tag + ".txt", Pattern(500, 3), 2));
        AddEntry(layout, Manifest({{"data/plain" + tag + ".txt", u"data/plain.txt"}}));
        return layout;
    }

    // EntryCache and MasterSecret are not checked here; tests that care about them check them
    // apart.
    static void ExpectNothingLoaded() {
        EXPECT_TRUE(PackageStreams.empty());
        EXPECT_TRUE(PackageIndex.empty());
        EXPECT_TRUE(PreloadedEntries.empty());
        EXPECT_TRUE(ManifestKeyToPath.empty());
        EXPECT_TRUE(ManifestPathToKey.empty());
    }
};

TEST_F(PackageReaderTest, LoadsASoundPackage) {
    WriteLayout(GoodLayout());
    Load();
    EXPECT_EQ(MasterSecret, secret_);
    EXPECT_EQ(std::wstring(GameDirectory), game_.wstring());
    ASSERT_EQ(PackageStreams.size(), 1u);
    // Four records: the three files and the manifest entry itself.
    EXPECT_EQ(PackageIndex.size(), 4u);
    EXPECT_EQ(ManifestKey, HashPathKey("internal/manifest"));
    EXPECT_EQ(ManifestKeyToPath.at(HashPathKey("data/plain.txt")), L"data/plain.txt");
    EXPECT_EQ(ManifestPathToKey.at(L"data/plain.txt"), HashPathKey("data/plain.txt"));
    // A path that differs only in case reaches the same entry, so keys from HashPathKey ignore
    // case.
    EXPECT_EQ(*GetPackageEntryData(HashPathKey("DATA/Plain.txt")), Bytes("plain"));
    EXPECT_EQ(*GetPackageEntryData(HashPathKey("data/both.txt")), Pattern(3000));
    EXPECT_EQ(*GetPackageEntryData(HashPathKey("data/packed.txt")), Pattern(500, 3));
    EXPECT_EQ(GetPackageEntryData(HashPathKey("data/absent.txt")), nullptr);
}

// Every way a package can fail its checks: the package leaves no trace, the one before it stays.
TEST_F(PackageReaderTest, UnusablePackagesAreSkippedWithoutTrace) {
    // The end of the sealed index: header prefix, index plaintext and its tag; several cases flip
    // or cut bytes just before it.
    const auto sealedIndexEnd = [](const Layout& layout) { return static_cast<std::size_t>(PackagePrefixSize(layout)); };
    struct Case {
        const char* what;
        std::function<void(Layout&)> changeLayout;
        std::function<void(std::vector<std::uint8_t>&, const Layout&)> changeBytes;
        PackageStatus status;
    };
    using enum PackageStatus;
    // Byte cases flip one bit in the header nonce, the sealed header or its tag, or in the sealed
    // index or its tag. The sealed header ends at byte 59, which a 59-byte file lacks. Field cases
    // write a header or index that disagrees with what follows, such as an indexSize below the
    // 16-byte tag, an indexSize one short of the sealed index, or an entryCount whose records do
    // not fit.
    const Case cases[] = {
        {"header nonce bit", nullptr, [](auto& b, auto&) { b[5] ^= 0x10; }, HeaderRejected},
        {"header bit", nullptr, [](auto& b, auto&) { b[12] ^= 0x01; }, HeaderRejected},
        {"header tag bit", nullptr, [](auto& b, auto&) { b[59] ^= 0x80; }, HeaderRejected},
        {"index bit", nullptr, [](auto& b, auto&) { b[IndexFileOffset + 20] ^= 0x04; }, IndexRejected},
        {"index tag bit", nullptr, [&](auto& b, auto& l) { b[sealedIndexEnd(l) - 1] ^= 0x01; }, IndexRejected},
        {"shorter than a header", nullptr, [](auto& b, auto&) { b.resize(59); }, HeaderRejected},
        {"empty file", nullptr, [](auto& b, auto&) { b.clear(); }, HeaderRejected},
        {"index cut short", nullptr, [&](auto& b, auto& l) { b.resize(sealedIndexEnd(l) - 1); }, IndexRejected},
        {"wrong magic", [](Layout& l) { l.magic = PackageMagic + 1; }, nullptr, WrongMagic},
        {"indexSize 0", [](Layout& l) { l.indexSize = 0; }, nullptr, IndexRejected},
        {"indexSize 15", [](Layout& l) { l.indexSize = 15; }, nullptr, IndexRejected},
        {"indexSize one short", [&](Layout& l) { l.indexSize = static_cast<std::uint32_t>(sealedIndexEnd(l) - 61); }, nullptr, IndexRejected},
        {"indexSize 2^31", [](Layout& l) { l.indexSize = 0x80000000u; }, nullptr, IndexRejected},
        {"indexSize 2^32-1", [](Layout& l) { l.indexSize = 0xFFFFFFFFu; }, nullptr, IndexRejected},
        {"entryCount one too many", [](Layout& l) { l.entryCount = static_cast<std::uint32_t>(l.entries.size() + 1); }, nullptr, IndexRejected},
        {"entryCount 2^32-1", [](Layout& l) { l.entryCount = 0xFFFFFFFFu; }, nullptr, IndexRejected},
        {"index plaintext of 11 bytes", [](Layout& l) { l.indexPlaintext = std::vector<std::uint8_t>(11, 0); }, nullptr, IndexRejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The baseline load also reads second.bin, which from the second case on still holds the
        // previous bad package; the baseline can have one stream only if that package is rejected
        // as well.
        PackageNames = {L"first.bin", L"second.bin"};
        WriteLayout(GoodLayout("-first"), L"first.bin");
        Load();
        const ReaderMaps before;
        ASSERT_EQ(before.streams, 1u);
        ShutdownPackageReader(nullptr);

        TestLayout bad = GoodLayout("-second");
        // An extra manifest points another key at 'data/plain.txt', so any manifest record that
        // leaked from the bad package would change ManifestPathToKey and differ from the baseline.
        AddEntry(bad, Manifest({{"data/other.txt", u"data/plain.txt"}}));
        if (c.changeLayout) c.changeLayout(bad);
        std::vector<std::uint8_t> bytes = PackageBytes(bad, secret_);
        if (c.changeBytes) c.changeBytes(bytes, bad);
        WriteBytes(bytes, L"second.bin");
        // Load reports one status per package name, in order.
        EXPECT_EQ(Load(), (std::vector{Accepted, c.status}));
        EXPECT_EQ(ReaderMaps(), before);
        // Only the first package's 'data/both-first.txt' is preloaded.
        EXPECT_EQ(PreloadedEntries.size(), 1u);
        ShutdownPackageReader(nullptr);
    }
}

TEST_F(PackageReaderTest, APackageForAnotherLibraryIsNotUsed) {
    WriteFileAtomically(root_ / "Other.dll", RandomBytes(4096));
    // The header does not decrypt under this library's secret, and the secret the load took from
    // this library is kept.
    WriteBytes(PackageBytes(GoodLayout(), MasterSecretOf(root_ / "Other.dll")));
    EXPECT_EQ(Load(), std::vector{PackageStatus::HeaderRejected});
    ExpectNothingLoaded();
    EXPECT_EQ(MasterSecret, secret_);
}

TEST_F(PackageReaderTest, PackagesWithoutEntriesOrWithTrailingIndexBytesAreUsed) {
    PackageLayout empty = NewPackageLayout();
    WriteLayout(empty);
    Load();
    EXPECT_EQ(PackageStreams.size(), 1u);
    EXPECT_TRUE(PackageIndex.empty());
    ShutdownPackageReader(nullptr);

    TestLayout trailing = GoodLayout();
    trailing.indexTrailer = RandomBytes(100);
    trailing.entryCount = 2;  // fewer than the records present: the rest are ignored
    WriteLayout(trailing);
    Load();
    EXPECT_EQ(PackageStreams.size(), 1u);
    EXPECT_EQ(PackageIndex.size(), 2u);
    // The manifest is the fourth record, past the count, so it is never read.
    EXPECT_TRUE(ManifestKeyToPath.empty());
}

TEST_F(PackageReaderTest, WithoutTheLibraryFileNothingIsRead) {
    WriteLayout(GoodLayout());
    // Without the library file there is no secret, so no package is opened and the game folder is
    // not recorded.
    EXPECT_EQ(LoadPackagesFrom((root_ / "Missing.dll").wstring(), game_.wstring()),
              std::vector{PackageStatus::NotTried});
    ExpectNothingLoaded();
    EXPECT_TRUE(MasterSecret.empty());
    EXPECT_EQ(GameDirectory[0], L'\0');
    // An empty library path behaves in the same way.
    LoadPackagesFrom(L"", game_.wstring());
    ExpectNothingLoaded();
    EXPECT_EQ(GameDirectory[0], L'\0');
}

TEST_F(PackageReaderTest, MissingPackageOrOverlongPathLoadsNothing) {
    // The package file is missing, but the load still takes the 32-byte secret and records the
    // game folder.
    EXPECT_EQ(Load(), std::vector{PackageStatus::CannotOpen});
    EXPECT_EQ(MasterSecret.size(), 32u);
    EXPECT_EQ(std::wstring(GameDirectory), game_.wstring());
    ExpectNothingLoaded();
    ShutdownPackageReader(nullptr);

    // Folder, separator, name and NUL must fit in 260 characters; a folder of 260 does not even
    // become the game folder.
    const std::wstring longFolder(MaxPathLength - 16, L'x');
    // With MaxPathLength at 260, a folder of 244 characters needs 262: add a separator, the
    // 16-character default package name and a NUL. The package path is refused, while the folder
    // is still recorded.
    EXPECT_EQ(LoadPackagesFrom(library_.wstring(), longFolder), std::vector{PackageStatus::PathTooLong});
    EXPECT_EQ(std::wstring(GameDirectory), longFolder);
    ExpectNothingLoaded();
    ShutdownPackageReader(nullptr);
    EXPECT_EQ(LoadPackagesFrom(library_.wstring(), std::wstring(MaxPathLength, L'x')),
              std::vector{PackageStatus::PathTooLong});
    ExpectNothingLoaded();
}

TEST_F(PackageReaderTest, FirstEntryOfAKeyWinsWithinAndAcrossPackages) {
    PackageLayout first = NewPackageLayout();
    AddEntry(first, Entry("a.txt", Bytes("first-a"), 5));
    // 'A.TXT' has the same key as 'a.txt', so this record duplicates the first one inside a single
    // index and is dropped.
    AddEntry(first, Entry("A.TXT", Bytes("second-a"), 5));
    WriteLayout(first, L"one.bin");
    PackageLayout second = NewPackageLayout();
    AddEntry(second, Entry("a.txt", Bytes("other package"), 0));
    AddEntry(second, Entry("b.txt", Bytes("b from two"), 0));
    WriteLayout(second, L"two.bin");

    PackageNames = {L"missing.bin", L"one.bin", L"two.bin"};
    Load();
    ASSERT_EQ(PackageStreams.size(), 2u);
    EXPECT_EQ(PackageIndex.at(HashPathKey("a.txt")).packageNumber, 0u);  // the skipped name takes no number
    EXPECT_EQ(PackageIndex.at(HashPathKey("b.txt")).packageNumber, 1u);
    // The first record of one.bin wins over both its own duplicate and the 'a.txt' in two.bin.
    EXPECT_EQ(*GetPackageEntryData(HashPathKey("a.txt")), Bytes("first-a"));
    EXPECT_EQ(*GetPackageEntryData(HashPathKey("b.txt")), Bytes("b from two"));
}

TEST_F(PackageReaderTest, ManifestRecordsFirstKeyWinsLastPathWins) {
    PackageLayout first = NewPackageLayout();
    AddEntry(first, Manifest({{"k1", u"P"}, {"k2", u"P"}, {"k3", u"P1"}, {"k3", u"P2"}}));
    // A second manifest entry in the same index is read too.
    AddEntry(first, Manifest({{"k4", u"Q"}, {"k1", u"R"}}));
    WriteLayout(first, L"one.bin");
    PackageLayout second = NewPackageLayout();
    AddEntry(second, Manifest({{"k5", u"Q"}, {"k2", u"S"}, {"k6", u"\u00E9\u4E2D"}}));
    WriteLayout(second, L"two.bin");
    PackageNames = {L"one.bin", L"two.bin"};
    Load();

    // A record whose key already has a path is dropped from both maps, so k1's R, k3's P2 and k2's
    // S appear nowhere. Among new keys, keyToPath keeps each key's own path, while in pathToKey
    // the last key to name a path takes it: P goes from k1 to k2, Q from k4 to k5.
    const std::map<Digest32, std::wstring> keyToPath = {
        {HashPathKey("k1"), L"P"},  {HashPathKey("k2"), L"P"}, {HashPathKey("k3"), L"P1"},
        {HashPathKey("k4"), L"Q"},  {HashPathKey("k5"), L"Q"}, {HashPathKey("k6"), L"\u00E9\u4E2D"},
    };
    const std::map<std::wstring, Digest32> pathToKey = {
        {L"P", HashPathKey("k2")},
        {L"P1", HashPathKey("k3")},
        {L"Q", HashPathKey("k5")},
        {L"\u00E9\u4E2D", HashPathKey("k6")},
    };
    EXPECT_EQ(ManifestKeyToPath, keyToPath);
    EXPECT_EQ(ManifestPathToKey, pathToKey);
}

TEST_F(PackageReaderTest, UnreadableManifestsGiveNoRecordsButThePackageIsUsed) {
    const auto key = HashPathKey("data/plain.txt");
    // One record is the 32-byte key, then the UTF-16 path, then a zero unit that ends it; the
    // cases below cut or extend that form.
    const std::vector<std::uint8_t> goodRecord = ManifestPlaintext({{key, u"data/plain.txt"}});
    struct Case {
        const char* what;
        std::function<void(EncodedEntry&)> change;
        std::size_t records;
    };
    // Replaces the manifest with one that seals the given plaintext under the manifest key with
    // method 5.
    auto withPlaintext = [&](std::vector<std::uint8_t> plain) {
        return [this, plain](EncodedEntry& e) {
            e = EncodeEntry(HashPathKey("internal/manifest"), plain, 5, secret_);
        };
    };
    // Drops the 2-byte zero unit that ends the last record.
    std::vector<std::uint8_t> noZeroUnit = goodRecord;
    noZeroUnit.resize(noZeroUnit.size() - 2);
    // Adds a whole key and one more byte, which leaves half a UTF-16 unit.
    std::vector<std::uint8_t> oddTail = goodRecord;
    oddTail.insert(oddTail.end(), goodRecord.begin(), goodRecord.begin() + 33);
    // Adds 31 bytes, one short of a key.
    std::vector<std::uint8_t> shortKey = goodRecord;
    shortKey.insert(shortKey.end(), 31, 0x11);
    // The manifest is read by its key whatever its method byte. Any fault in decryption, stored
    // size or record form drops every record, the sound one included. The package and its plain
    // entry stay in use all the same.
    const Case cases[] = {
        {"sound", [](EncodedEntry&) {}, 1},
        {"method byte 0 is read all the same", [](EncodedEntry& e) { e.entry.method = 0; }, 1},
        {"method byte 2", [](EncodedEntry& e) { e.entry.method = 2; }, 1},
        {"flipped nonce", [](EncodedEntry& e) { e.entry.nonce[3] ^= 1; }, 0},
        {"flipped salt", [](EncodedEntry& e) { e.entry.salt[0] ^= 1; }, 0},
        {"flipped payload", [](EncodedEntry& e) { e.payload[0] ^= 1; }, 0},
        {"stored size beyond the file", [](EncodedEntry& e) { e.entry.storedSize += 1000; }, 0},
        {"stored size 2^31", [](EncodedEntry& e) { e.entry.storedSize = 0x80000000u; }, 0},
        {"stored size 2^64-1", [](EncodedEntry& e) { e.entry.storedSize = ~std::uint64_t{0}; }, 0},
        {"empty plaintext", withPlaintext({}), 0},
        {"last record without its zero unit", withPlaintext(noZeroUnit), 0},
        {"last record with an odd byte", withPlaintext(oddTail), 0},
        {"last record shorter than a key", withPlaintext(shortKey), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PackageLayout layout = NewPackageLayout();
        AddEntry(layout, Entry("data/plain.txt", Bytes("plain"), 5));
        EncodedEntry manifest = Manifest({{"data/plain.txt", u"data/plain.txt"}});
        c.change(manifest);
        AddEntry(layout, std::move(manifest));
        WriteLayout(layout);
        Load();
        EXPECT_EQ(PackageStreams.size(), 1u);
        EXPECT_EQ(ManifestKeyToPath.size(), c.records);
        EXPECT_EQ(ManifestPathToKey.size(), c.records);
        EXPECT_EQ(*GetPackageEntryData(key), Bytes("plain"));
        ShutdownPackageReader(nullptr);
    }
}

// Every method byte: preloaded for 3, 4 and 6 only, and served as written.
TEST_F(PackageReaderTest, EveryMethodByteIsReadAsItsThreeTestsSay) {
    PackageLayout layout = NewPackageLayout();
    // Each method byte gets its own size and pattern, so an entry served in place of another would
    // show.
    for (int method = 0; method < 256; ++method) {
        AddEntry(layout, Entry("m/" + std::to_string(method), Pattern(100 + method, static_cast<std::uint8_t>(method)),
                               static_cast<std::uint8_t>(method)));
    }
    WriteLayout(layout);
    Load();
    for (int method = 0; method < 256; ++method) {
        SCOPED_TRACE(method);
        const Digest32 key = HashPathKey("m/" + std::to_string(method));
        const bool preloaded = method == 3 || method == 4 || method == 6;
        EXPECT_EQ(PreloadedEntries.contains(key), preloaded);
        const auto data = GetPackageEntryData(key);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(*data, Pattern(100 + method, static_cast<std::uint8_t>(method)));
        if (preloaded) {
            const auto& entry = PackageIndex.at(key).entry;
            EXPECT_EQ(PreloadedEntries.at(key).size(), entry.storedSize);  // held as stored
        }
    }
    // Bytes stored under method 1 or 8+ are not decoded: a compressed frame comes back as it is.
    PackageLayout raw = NewPackageLayout();
    // A compressed payload relabelled as method 200 must come back byte for byte as stored.
    EncodedEntry frame = Entry("raw", Pattern(1000), 2);
    const std::vector<std::uint8_t> stored = frame.payload;
    frame.entry.method = 200;
    AddEntry(raw, std::move(frame));
    // The reader is emptied before the package is rewritten and loaded again.
    ShutdownPackageReader(nullptr);
    WriteLayout(raw);
    Load();
    EXPECT_EQ(*GetPackageEntryData(HashPathKey("raw")), stored);
}

TEST_F(PackageReaderTest, DecodedSizesAndEmptyPayloads) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> content;
        std::uint8_t method;
        std::function<void(EncodedEntry&)> change;
        bool served;
        std::size_t servedSize;
    };
    // Shifts the decoded size that the encoder wrote by delta; for Pattern(400), 400 becomes 401
    // or 399.
    const auto decoded = [](std::int64_t delta) {
        return [delta](EncodedEntry& e) { e.entry.decodedSize = static_cast<std::uint64_t>(static_cast<std::int64_t>(e.entry.decodedSize) + delta); };
    };
    const auto setDecoded = [](std::uint64_t size) { return [size](EncodedEntry& e) { e.entry.decodedSize = size; }; };
    // An entry with no stored bytes at all, not even a tag, that claims the given decoded size.
    const auto emptyStored = [](std::uint64_t decodedSize) {
        return [decodedSize](EncodedEntry& e) {
            e.payload.clear();
            e.entry.storedSize = 0;
            e.entry.decodedSize = decodedSize;
        };
    };
    // For compressed methods the decoded size must match exactly, and a payload that is not a
    // valid frame fails. For plain and encrypted-only methods the decoded size is ignored, except
    // that an empty plain payload is served only when it claims 0. An encrypted entry needs its
    // tag: an empty stored payload fails, while empty content sealed normally serves 0 bytes.
    const Case cases[] = {
        {"compressed, decoded size one more", Pattern(400), 2, decoded(1), false, 0},
        {"compressed, decoded size one less", Pattern(400), 7, decoded(-1), false, 0},
        {"compressed, decoded size 2^31", Pattern(400), 3, setDecoded(0x80000000u), false, 0},
        {"compressed, decoded size 2^64-1", Pattern(400), 4, setDecoded(~std::uint64_t{0}), false, 0},
        {"compressed, not a zstd frame", Pattern(400), 2, [](EncodedEntry& e) { e.payload[0] ^= 0xFF; }, false, 0},
        {"plain, decoded size ignored", Pattern(400), 0, setDecoded(7), true, 400},
        {"encrypted only, decoded size ignored", Pattern(400), 5, setDecoded(1u << 31), true, 400},
        {"plain, empty", {}, 0, emptyStored(0), true, 0},
        {"plain, empty stored, decoded 100", {}, 0, emptyStored(100), false, 0},
        {"compressed, empty stored, decoded 0", {}, 2, emptyStored(0), true, 0},
        {"encrypted, empty stored", {}, 5, emptyStored(0), false, 0},
        {"encrypted, empty file", {}, 6, [](EncodedEntry&) {}, true, 0},
        {"encrypted and compressed, empty file", {}, 4, [](EncodedEntry&) {}, true, 0},
        {"encrypted, flipped payload", Pattern(50), 5, [](EncodedEntry& e) { e.payload[10] ^= 1; }, false, 0},
        {"encrypted, flipped tag", Pattern(50), 7, [](EncodedEntry& e) { e.payload.back() ^= 1; }, false, 0},
        {"encrypted, flipped nonce", Pattern(50), 6, [](EncodedEntry& e) { e.entry.nonce[11] ^= 1; }, false, 0},
        {"encrypted, stored size 2^31", Pattern(50), 5, [](EncodedEntry& e) { e.entry.storedSize = 1u << 31; }, false, 0},
    };
    PackageLayout layout = NewPackageLayout();
    // All cases share one package, so a bad entry must not keep the others from loading.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EncodedEntry entry = Entry("case/" + std::to_string(i), cases[i].content, cases[i].method);
        cases[i].change(entry);
        AddEntry(layout, std::move(entry));
    }
    WriteLayout(layout);
    Load();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const Digest32 key = HashPathKey("case/" + std::to_string(i));
        // Each entry is fetched twice: a success is cached and a failure is not, so both tries
        // must give the same answer.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto data = GetPackageEntryData(key);
            EXPECT_EQ(data != nullptr, cases[i].served);
            if (data) {
                EXPECT_EQ(data->size(), cases[i].servedSize);
            }
            EXPECT_EQ(EntryCache.contains(key), cases[i].served);
        }
    }
}

TEST_F(PackageReaderTest, FetchesAreCachedAndPreloadedEntriesNeedNoStream) {
    WriteLayout(GoodLayout());
    Load();
    const Digest32 preloaded = HashPathKey("data/both.txt");
    const Digest32 plain = HashPathKey("data/plain.txt");
    const Digest32 packed = HashPathKey("data/packed.txt");
    const auto first = GetPackageEntryData(plain);
    ASSERT_NE(first, nullptr);

    // With the package stream closed, only what needs no read is served.
    PackageStreams[0].stream.close();
    EXPECT_EQ(GetPackageEntryData(plain), first);  // the same vector, from the cache
    // The preloaded entry is decoded from the held copy without the stream, and that copy stays as
    // it was stored.
    const std::vector<std::uint8_t> stored = PreloadedEntries.at(preloaded);
    const auto decoded = GetPackageEntryData(preloaded);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(*decoded, Pattern(3000));
    EXPECT_EQ(PreloadedEntries.at(preloaded), stored);
    // The compressed entry needs a read from the closed stream, so it fails and is not cached;
    // only the plain and preloaded entries are in the cache.
    EXPECT_EQ(GetPackageEntryData(packed), nullptr);
    EXPECT_FALSE(EntryCache.contains(packed));
    EXPECT_EQ(EntryCache.size(), 2u);
}

// Payloads past the end of the file: the fetch fails, and the stream still serves the next one.
TEST_F(PackageReaderTest, ShortReadsFailOnlyTheirOwnFetch) {
    PackageLayout layout = NewPackageLayout();
    AddEntry(layout, Entry("good-1", Pattern(300), 0));
    AddEntry(layout, Entry("good-2", Pattern(300, 1), 7));
    // nearEnd lies 10 bytes before the end of the two good payloads, so the 300-byte entries
    // placed there run 290 bytes past the end of the file.
    const std::uint64_t nearEnd = layout.data.size() - 10;
    AddEntry(layout, Entry("beyond", Pattern(300), 0)).offset = nearEnd;
    AddEntry(layout, Entry("beyond-preloaded", Pattern(300), 3)).offset = nearEnd;
    AddEntry(layout, Entry("far-away", Pattern(300), 0)).offset = std::uint64_t{1} << 63;
    // Cuts the data back to its size before the three far entries, so the file ends 10 bytes after
    // nearEnd.
    layout.data.resize(static_cast<std::size_t>(nearEnd + 10));
    WriteLayout(layout);
    Load();
    // A preloaded entry that cannot be read is left out of PreloadedEntries, but the package is
    // still loaded.
    EXPECT_FALSE(PreloadedEntries.contains(HashPathKey("beyond-preloaded")));
    EXPECT_EQ(*GetPackageEntryData(HashPathKey("good-1")), Pattern(300));
    EXPECT_EQ(GetPackageEntryData(HashPathKey("beyond")), nullptr);
    // good-2, fetched after the failed read, shows that the stream still serves the next fetch.
    EXPECT_EQ(*GetPackageEntryData(HashPathKey("good-2")), Pattern(300, 1));
    EXPECT_EQ(GetPackageEntryData(HashPathKey("beyond-preloaded")), nullptr);
    EXPECT_EQ(GetPackageEntryData(HashPathKey("far-away")), nullptr);
    EXPECT_EQ(EntryCache.size(), 2u);
}

// Payloads beyond 4 GiB: positions are 64-bit, in the 32-bit process too (the gap is sparse).
TEST_F(PackageReaderTest, PayloadsBeyondFourGibibytesAreRead) {
    TestLayout layout;
    AddEntry(layout, Entry("far", Bytes("far away"), 5));
    AddEntry(layout, Entry("far-preloaded", Pattern(100), 4));
    AddEntry(layout, Manifest({{"far", u"far"}}));
    // 5 GiB plus 123 bytes puts every payload past any 32-bit position.
    const std::uint64_t dataOffset = (std::uint64_t{5} << 30) + 123;
    layout.dataOffset = dataOffset;
    {
        const std::vector<std::uint8_t> prefix = PackagePrefix(layout, secret_);
        std::ofstream out(PackagePath(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(prefix.data()), static_cast<std::streamsize>(prefix.size()));
        out.seekp(static_cast<std::streamoff>(dataOffset));
        out.write(reinterpret_cast<const char*>(layout.data.data()), static_cast<std::streamsize>(layout.data.size()));
        ASSERT_TRUE(out.good());
    }
    Load();
    // The manifest and the preloaded entry are read at load time from beyond 4 GiB as well.
    EXPECT_EQ(ManifestKeyToPath.size(), 1u);
    EXPECT_TRUE(PreloadedEntries.contains(HashPathKey("far-preloaded")));
    EXPECT_EQ(*GetPackageEntryData(HashPathKey("far")), Bytes("far away"));
    EXPECT_EQ(*GetPackageEntryData(HashPathKey("far-preloaded")), Pattern(100));
}

TEST_F(PackageReaderTest, ShutdownEmptiesEverythingInOrderAndTwice) {
    WriteLayout(GoodLayout());
    Load();
    ASSERT_NE(GetPackageEntryData(HashPathKey("data/plain.txt")), nullptr);
    // The callback captures nothing, so it reports through these statics.
    static int calls;
    static bool indexEmptyAtCall, cacheFullAtCall;
    calls = 0;
    // The callback must run once, after the index and streams are emptied but while the cache and
    // preloaded entries are still full.
    ShutdownPackageReader([] {
        ++calls;
        indexEmptyAtCall = PackageIndex.empty() && PackageStreams.empty();
        cacheFullAtCall = !EntryCache.empty() && !PreloadedEntries.empty();
    });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(indexEmptyAtCall);
    EXPECT_TRUE(cacheFullAtCall);
    // A second shutdown finds nothing left to empty. The secret is gone, but the game folder and
    // the package names are kept.
    for (int round = 0; round < 2; ++round) {
        ExpectNothingLoaded();
        EXPECT_TRUE(EntryCache.empty());
        EXPECT_TRUE(MasterSecret.empty());
        EXPECT_EQ(std::wstring(GameDirectory), game_.wstring());
        EXPECT_EQ(PackageNames, std::vector<std::wstring>{L"Quillmere_cn.bin"});
        // With the index gone, a fetch returns null even for an entry that had been cached.
        EXPECT_EQ(GetPackageEntryData(HashPathKey("data/plain.txt")), nullptr);
        ShutdownPackageReader(nullptr);
    }
}

}  // namespace
