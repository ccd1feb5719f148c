// Memory running out at every allocation of a load and of a fetch in turn: the reader must never
// throw, never leave part of a package behind, and never cache a failed fetch.
#include "failing_new.h"
#include "package_test_support.h"

#include <cstdint>
#include <new>
#include <string>

namespace {

// Two packages share the key 'shared', and each has a manifest and a preloaded entry, so a load
// builds every kind of record the reader keeps.
class PackageAllocationFailureTest : public PackageFolderTest {
protected:
    void SetUp() override {
        PackageFolderTest::SetUp();
        PackageLayout one = NewPackageLayout();
        AddEntry(one, Entry("shared", Bytes("from one"), 0));
        AddEntry(one, Entry("one/preloaded", Pattern(300), 4));
        AddEntry(one, Manifest({{"k1", u"P"}, {"shared", u"S"}}));
        WriteLayout(one, L"one.bin");
        PackageLayout two = NewPackageLayout();
        AddEntry(two, Entry("two/a", Pattern(200), 7));
        AddEntry(two, Entry("shared", Bytes("from two"), 5));
        AddEntry(two, Manifest({{"k2", u"P"}, {"k3", u"Q"}, {"shared", u"T"}}));
        AddEntry(two, Entry("two/preloaded", Pattern(100), 6));
        WriteLayout(two, L"two.bin");
    }

    // Loads just these names and takes the maps before emptying the reader again; the test below
    // compares each partial load with these baselines.
    ReaderMaps StateWith(std::vector<std::wstring> names) {
        PackageNames = std::move(names);
        Load();
        ReaderMaps state;
        ShutdownPackageReader(nullptr);
        return state;
    }
};

TEST_F(PackageAllocationFailureTest, ALoadLeavesWholePackagesOnly) {
    const ReaderMaps none = StateWith({});
    const ReaderMaps onlyOne = StateWith({L"one.bin"});
    const ReaderMaps onlyTwo = StateWith({L"two.bin"});
    const ReaderMaps both = StateWith({L"one.bin", L"two.bin"});
    ASSERT_EQ(both.streams, 2u);
    ASSERT_NE(both.pathToKey, onlyOne.pathToKey);

    PackageNames = {L"one.bin", L"two.bin"};
    const std::wstring library = library_.wstring();
    const std::wstring game = game_.wstring();
    long failAt = 0;
    // The first, second, third and later allocations of a load fail in turn, until a load runs
    // with none failing. Each state must match one baseline's index and streams, and its manifest
    // records may only be a subset of that baseline's.
    for (; failAt < 100000; ++failAt) {
        const bool failed = WithFailingAllocation(failAt, [&] { LoadPackagesFrom(library, game); });
        const ReaderMaps state;
        // Whole packages only. A manifest whose decryption ran out of memory counts as one that
        // does not decrypt: its package stays, without those records.
        const ReaderMaps* expected = nullptr;
        for (const ReaderMaps* candidate : {&none, &onlyOne, &onlyTwo, &both}) {
            if (state.index == candidate->index && state.streams == candidate->streams) {
                expected = candidate;
            }
        }
        ASSERT_NE(expected, nullptr) << "failing allocation " << failAt;
        // keyToPath may lose records but never gain one the baseline lacks, and each pathToKey
        // record must point back to a matching keyToPath record.
        for (const auto& [key, path] : state.keyToPath) {
            EXPECT_TRUE(expected->keyToPath.contains(key)) << "failing allocation " << failAt;
        }
        for (const auto& [path, key] : state.pathToKey) {
            EXPECT_EQ(state.keyToPath.at(key), path) << "failing allocation " << failAt;
        }
        // Every preloaded entry must be a key of the index with a preloaded method, and must be
        // held at its full stored size.
        for (const auto& [key, stored] : PreloadedEntries) {
            const PackageIndexRecord& record = PackageIndex.at(key);
            EXPECT_TRUE(IsPreloadedMethod(record.entry.method));
            EXPECT_EQ(stored.size(), record.entry.storedSize);
        }
        ShutdownPackageReader(nullptr);
        // The first run with no failed allocation is a full load and must equal the baseline of
        // both packages.
        if (!failed) {
            EXPECT_EQ(state, both);
            break;
        }
    }
    // More than 20 allocations were failed one by one before a load went through.
    EXPECT_GT(failAt, 20);
}

TEST_F(PackageAllocationFailureTest, AFailedFetchIsNotCached) {
    PackageNames = {L"one.bin", L"two.bin"};
    Load();
    // One preloaded entry from each package, an entry of method 7, and 'shared', which comes from
    // one.bin as the first package that holds it.
    for (const char* path : {"one/preloaded", "two/a", "two/preloaded", "shared"}) {
        SCOPED_TRACE(path);
        const Digest32 key = HashPathKey(path);
        // Each allocation of the fetch fails in turn; a failed fetch must return null and leave no
        // cache entry, so the next try starts afresh.
        for (long failAt = 0;; ++failAt) {
            std::shared_ptr<std::vector<std::uint8_t>> data;
            const bool failed = WithFailingAllocation(failAt, [&] { data = GetPackageEntryData(key); });
            EXPECT_EQ(data != nullptr, EntryCache.contains(key));
            if (!failed) {
                ASSERT_NE(data, nullptr);
                break;
            }
            EXPECT_EQ(data, nullptr);
        }
        // After all the failed tries, a normal fetch must still serve the entry.
        const auto again = GetPackageEntryData(key);
        ASSERT_NE(again, nullptr);
        EXPECT_FALSE(again->empty());
    }
}

// A file the memory left cannot hold: the writer names it, its size and what would help (not a lower
// level or another storage, which need the same block), and leaves nothing behind.
TEST_F(PackageAllocationFailureTest, AWriterOutOfMemoryNamesTheFileAndWhatToTry) {
    WriteFileAtomically(library_, StandInLibrary(Bytes("stand-in")));
    const std::filesystem::path input = root_ / "input";
    std::filesystem::create_directories(input / "movie");
    WriteFileAtomically(input / "movie" / "op=1.mpg", RandomBytes(4 << 20));
    const std::filesystem::path output = game_ / "new" / "Quillmere_cn.bin";
    std::filesystem::create_directories(output.parent_path());
    std::string message;
    // Any allocation over 2 MiB (2 << 20) now fails, while the 4 MiB input is held in a single
    // block a little over 4 MiB.
    LargestAllocation = 2 << 20;
    try {
        WritePackage(library_, input, output, {});
    } catch (const PackageWriterError& error) {
        message = error.what();
    } catch (const std::bad_alloc&) {
        // A bare bad_alloc becomes the message, so the check below fails and shows it.
        message = "std::bad_alloc";
    }
    // The limit is lifted before the checks, which may allocate too.
    LargestAllocation = SIZE_MAX;
    EXPECT_NE(message.find("ran out of memory packing 'movie/op=1.mpg' (4 MiB): it is held in one block of 4.01 MiB"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find("--level"), std::string::npos) << message;
    EXPECT_EQ(message.find("--method"), std::string::npos) << message;
    // No partial or temporary file is left in the output folder, which was empty before.
    EXPECT_TRUE(std::filesystem::is_empty(output.parent_path()));
}

}  // namespace
