// Path keys under the process ANSI code page that ctest gives this program (932 or 936).
#include "package/path_keys.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "../package_test_support.h"

namespace {

// Fixture for the path-key tests: each test starts with the game folder set, an empty index and
// the current directory inside the game folder, then fills the index itself through Index.
class PathKeysTest : public PackageFolderTest {
protected:
    void SetUp() override {
        PackageFolderTest::SetUp();
        std::filesystem::create_directories(game_ / "Data" / "Bg");
        Load();  // no package: sets the game folder and leaves the index empty
        ASSERT_EQ(std::wstring(GameDirectory), game_.wstring());
        // Relative case paths such as "Data\\Bg\\01.png" resolve against the current directory, so
        // it must be the game folder before any lookup runs.
        SetCurrentDirectoryW(game_.c_str());
    }

    void TearDown() override {
        // Moves the current directory up to the parent of root_, so the test folders are no longer
        // the working directory when the base fixture's teardown runs.
        SetCurrentDirectoryW(root_.parent_path().c_str());
        PackageFolderTest::TearDown();
    }

    // Packages these relative paths (UTF-8 key texts) and nothing else.
    static void Index(const std::vector<std::string>& keyTexts) {
        // Clearing first makes each call replace the whole index, so one case's keys cannot
        // satisfy a later case. Every entry gets a default record, so only the presence of a key
        // matters here.
        PackageIndex.clear();
        for (const std::string& text : keyTexts) {
            PackageIndex[HashPathKey(text)] = PackageIndexRecord{};
        }
    }

    // Hashes a key text the same way Index does, so an expected text can be compared directly with
    // the key the resolver returns.
    static std::optional<Digest32> KeyOf(const std::string& keyText) { return HashPathKey(keyText); }
};

// One narrow path and its expected key text under each of the two code pages. A nullopt column
// means the resolver must find nothing under that code page.
struct AnsiCase {
    const char* name;
    std::string path;  // bytes as the game passes them
    std::vector<std::string> packaged;
    std::optional<std::string> under932;  // key text found, or nothing
    std::optional<std::string> under936;
};

TEST_F(PathKeysTest, RunsUnderTheCodePageThatCtestAsksFor) {
    // The other tests pick under932 or under936 from GetACP, so under any other code page their
    // expectations would mean nothing.
    const UINT acp = GetACP();
    EXPECT_TRUE(acp == 932 || acp == 936) << acp;
}

TEST_F(PathKeysTest, NarrowPathsResolveToTheKeyOfTheirRelativePath) {
    const std::string absolute = game_.string() + "\\Data\\Bg\\01.png";
    std::string upperAbsolute = absolute;
    for (char& c : upperAbsolute) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The index holds a path inside the game folder, one outside it, and the UTF-8 bytes of a
    // fullwidth capital A.
    const std::vector<std::string> packaged = {"data/bg/01.png", "../outside.txt", "\xEF\xBC\xA1.txt"};
    const std::string bg = "data/bg/01.png";
    // name, path, key text (none = not packaged)
    const std::vector<AnsiCase> cases = {
        {"plain", "Data\\Bg\\01.png", packaged, bg, bg},
        {"ascii case of folder and file", "DATA\\bG\\01.PNG", packaged, bg, bg},
        {"slashes", "Data/Bg/01.png", packaged, bg, bg},
        {"dot and dot-dot steps", ".\\Data\\.\\Bg\\..\\Bg\\01.png", packaged, bg, bg},
        {"absolute", absolute, packaged, bg, bg},
        {"absolute, game folder in other case", upperAbsolute, packaged, bg, bg},
        {"another file", "Data\\Bg\\02.png", packaged, std::nullopt, std::nullopt},
        {"outside the game folder", "..\\outside.txt", packaged, "../outside.txt", "../outside.txt"},
        {"outside, not packaged", "..\\other.txt", packaged, std::nullopt, std::nullopt},
        // Fullwidth A and fullwidth a: letter case outside ASCII is part of the key.
        {"fullwidth capital", "\x82\x60.txt", packaged, "\xEF\xBC\xA1.txt", "\xEF\xBC\xA1.txt"},
        {"fullwidth small", "\x82\x81.txt", packaged, std::nullopt, std::nullopt},
        {"empty path", "", {""}, std::nullopt, std::nullopt},
        // Valid Shift-JIS: found in the first reading on any system.
        {"shift-jis path", "\x89\xe6\x91\x9c\\\x94\x77\x8c\x69.png", {"画像/背景.png"}, "画像/背景.png",
         "画像/背景.png"},
        // Half-width katakana in 932, two hanzi in 936: the ANSI reading is tried only when the first
        // finds nothing.
        {"ansi reading packaged", "\xd6\xd0\xce\xc4.txt", {"中文.txt"}, std::nullopt, "中文.txt"},
        {"both readings packaged", "\xd6\xd0\xce\xc4.txt", {"中文.txt", "ﾖﾐﾎﾄ.txt"}, "ﾖﾐﾎﾄ.txt", "ﾖﾐﾎﾄ.txt"},
        {"shift-jis reading packaged", "\xd6\xd0\xce\xc4.txt", {"ﾖﾐﾎﾄ.txt"}, "ﾖﾐﾎﾄ.txt", "ﾖﾐﾎﾄ.txt"},
        // Not valid Shift-JIS; valid in 936: looked up in the ANSI reading only.
        {"invalid shift-jis", "\x81\xfe.txt", {"侢.txt"}, std::nullopt, "侢.txt"},
        // Invalid in both.
        {"invalid everywhere", "\xa0.txt", {"\xc2\xa0.txt", ".txt"}, std::nullopt, std::nullopt},
    };
    // Selects the expectation column: 936 uses under936, and every other code page (in practice
    // 932) uses under932.
    const bool chinese = GetACP() == 936;
    for (const AnsiCase& c : cases) {
        Index(c.packaged);
        const auto& expected = chinese ? c.under936 : c.under932;
        // The path is passed exactly as the game would pass it, in narrow bytes under the current
        // ANSI code page.
        const std::optional<Digest32> key = ResolveAnsiPackageKey(c.path.c_str());
        if (expected) {
            EXPECT_EQ(key, KeyOf(*expected)) << c.name;
        } else {
            EXPECT_FALSE(key.has_value()) << c.name;
        }
    }
}

TEST_F(PathKeysTest, RelativePathsFollowTheCurrentDirectoryNotTheGameFolder) {
    Index({"data/bg/01.png"});
    // From game/Data, "Bg\\01.png" reaches the packaged file. "Data\\Bg\\01.png" would point to
    // game/Data/Data/Bg, which is not packaged.
    ASSERT_TRUE(SetCurrentDirectoryW((game_ / "Data").c_str()));
    EXPECT_EQ(ResolveAnsiPackageKey("Bg\\01.png"), KeyOf("data/bg/01.png"));
    EXPECT_FALSE(ResolveAnsiPackageKey("Data\\Bg\\01.png").has_value());

    ASSERT_TRUE(SetCurrentDirectoryW(root_.c_str()));
    EXPECT_FALSE(ResolveAnsiPackageKey("Data\\Bg\\01.png").has_value());
    // From root_, the game folder's own name has to lead the relative path.
    EXPECT_EQ(ResolveAnsiPackageKey("game\\Data\\Bg\\01.png"), KeyOf("data/bg/01.png"));
}

TEST_F(PathKeysTest, AnotherDriveIsNotPackaged) {
    // Picks a drive letter that differs from the first letter of the game folder, so the path is
    // sure to be on another drive.
    const wchar_t drive = game_.wstring()[0] == L'Z' ? L'C' : L'Z';
    const std::wstring elsewhere = std::wstring(1, drive) + L":\\Data\\Bg\\01.png";
    std::wstring relative = L"unchanged";
    // Failing on another drive leaves the output string untouched, which the next check confirms.
    EXPECT_FALSE(MakePackageRelativePath(elsewhere.c_str(), relative));
    EXPECT_EQ(relative, L"unchanged");
    // Whatever key the path might be taken for, nothing matches it.
    Index({"data/bg/01.png", "", "z:/data/bg/01.png", "c:/data/bg/01.png"});
    EXPECT_FALSE(ResolvePackageKey(elsewhere.c_str()).has_value());
}

TEST_F(PathKeysTest, AbsolutePathsOf260CharactersOrMoreAreNotPackaged) {
    const std::size_t folder = game_.wstring().size();
    // Keeps at least 20 characters free under 259 characters, so the name lengths that nameFor
    // computes stay positive.
    ASSERT_LT(folder + 20, std::size_t{259});
    // "<game>\<name>": the absolute path has folder + 1 + name characters before its NUL.
    auto nameFor = [&](std::size_t absoluteLength) { return std::string(absoluteLength - folder - 1 - 4, 'n') + ".txt"; };
    // For a 30-character folder, 259 gives 224 'n' plus ".txt": 30 + 1 + 228 = 259 characters,
    // which fits MAX_PATH with its NUL. A 260-character path does not fit.
    const std::string fits = nameFor(259);
    const std::string tooLong = nameFor(260);
    // Both names are indexed, so the lookup for tooLong can only fail because of its length.
    Index({fits, tooLong});
    EXPECT_EQ(ResolveAnsiPackageKey(fits.c_str()), KeyOf(fits));
    EXPECT_FALSE(ResolveAnsiPackageKey(tooLong.c_str()).has_value());
}

TEST_F(PathKeysTest, MakesRelativePathsWithSlashes) {
    struct Case {
        std::wstring path;
        std::wstring relative;
    };
    // Results use forward slashes, keep the letter case, fold "..\\Bg" steps, and keep leading
    // "../" steps for paths outside the game folder.
    const std::vector<Case> cases = {
        {L"Data\\Bg\\01.png", L"Data/Bg/01.png"},
        {L"Data/Bg/../Bg/01.png", L"Data/Bg/01.png"},
        {game_.wstring() + L"\\x.txt", L"x.txt"},
        {L"..\\other\\x.txt", L"../other/x.txt"},
        {L"..\\..\\x.txt", L"../../x.txt"},
    };
    for (const Case& c : cases) {
        std::wstring relative;
        ASSERT_TRUE(MakePackageRelativePath(c.path.c_str(), relative));
        EXPECT_EQ(relative, c.relative);
    }
}

TEST_F(PathKeysTest, NothingIsPackagedWithoutGameFolderOrIndex) {
    Index({"data/bg/01.png"});
    // First confirms that this key resolves, so each later failure comes from the null path, the
    // missing folder or the empty index.
    ASSERT_TRUE(ResolveAnsiPackageKey("Data\\Bg\\01.png").has_value());
    EXPECT_FALSE(ResolveAnsiPackageKey(nullptr).has_value());
    EXPECT_FALSE(ResolvePackageKey(nullptr).has_value());
    std::wstring relative = L"unchanged";
    EXPECT_FALSE(MakePackageRelativePath(nullptr, relative));

    const std::wstring folder = GameDirectory;
    // An empty game folder string alone is enough to make both resolution and relative-path making
    // fail.
    GameDirectory[0] = L'\0';
    EXPECT_FALSE(ResolveAnsiPackageKey("Data\\Bg\\01.png").has_value());
    EXPECT_FALSE(MakePackageRelativePath(L"Data\\Bg\\01.png", relative));
    EXPECT_EQ(relative, L"unchanged");

    // std::wstring::copy writes no terminator, so the NUL is put back by hand.
    folder.copy(GameDirectory, folder.size());
    GameDirectory[folder.size()] = L'\0';
    PackageIndex.clear();
    EXPECT_FALSE(ResolveAnsiPackageKey("Data\\Bg\\01.png").has_value());
}

}  // namespace
