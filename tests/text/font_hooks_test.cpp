/*
 * Tests the GDI font hooks against the real gdi32 functions. A request whose face, height, width
 * and weight meet the font rule comes back as a SimHei GB2312 font and is recorded as remappable;
 * any other request passes through with every field as asked. Each test starts from the real
 * pointers and an empty font state, then may point one gdi32 pointer at a replacement function or
 * at null. Selection state is per thread and follows HookSelectObject, while HookDeleteObject
 * takes handles out of the recorded set.
 */
#include "text/font_hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "gdi_support.h"
#include "log_capture.h"

namespace {

// Runs before every test, so that a pointer replaced or nulled by an earlier test, and fonts or a
// selection it recorded, do not carry over.
class FontHooks : public ::testing::Test {
protected:
    void SetUp() override {
        UseRealGdi();
        ResetFontState();
    }
};

struct Request {
    const char* name;
    // When null, only the CreateFontW route is tried, because a LOGFONTW always holds some face
    // name.
    const wchar_t* face;  // null: no face name (CreateFontW only)
    int height, width, weight;
    bool matched;
    // The face the made font reports when the rule does not match; it is ignored when the rule
    // matches, since that font must report SimHei.
    std::wstring expectedFace;
};

// Makes a font through HookCreateFontW and through HookCreateFontIndirectW and checks what was made.
void CheckRequest(const Request& r) {
    // The fields that no rule looks at: each must come through unchanged, matched or not, which
    // the checks below the size checks prove.
    const DWORD italic = 1, underline = 1, strikeOut = 0, charSet = SHIFTJIS_CHARSET, outPrecision = OUT_TT_PRECIS,
                clipPrecision = CLIP_DEFAULT_PRECIS, quality = ANTIALIASED_QUALITY, pitch = FIXED_PITCH | FF_MODERN;
    HFONT fonts[2] = {HookCreateFontW(r.height, r.width, 0, 0, r.weight, italic, underline, strikeOut, charSet,
                                      outPrecision, clipPrecision, quality, pitch, r.face),
                      nullptr};
    // A face-less request cannot be written as a LOGFONTW, so fonts[1] stays null for it.
    if (r.face != nullptr) {
        LOGFONTW lf = {};
        lf.lfHeight = r.height;
        lf.lfWidth = r.width;
        lf.lfWeight = r.weight;
        lf.lfItalic = 1;
        lf.lfUnderline = 1;
        lf.lfCharSet = SHIFTJIS_CHARSET;
        lf.lfOutPrecision = OUT_TT_PRECIS;
        lf.lfQuality = ANTIALIASED_QUALITY;
        lf.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
        // LF_FACESIZE is 32, so at most 31 units are copied and a NUL ends them; with the 40-unit
        // face this gives the first 31 units.
        lstrcpynW(lf.lfFaceName, r.face, LF_FACESIZE);
        fonts[1] = HookCreateFontIndirectW(&lf);
    }
    for (HFONT font : fonts) {
        // This skips the unused second slot of a face-less request.
        if (font == nullptr && r.face == nullptr) {
            continue;
        }
        ASSERT_NE(font, nullptr) << r.name;
        const LOGFONTW made = LogFontOf(font);
        EXPECT_EQ(IsRemappable(font), r.matched) << r.name;
        EXPECT_EQ(std::wstring(made.lfFaceName), r.matched ? L"SimHei" : r.expectedFace) << r.name;
        EXPECT_EQ(made.lfCharSet, r.matched ? GB2312_CHARSET : SHIFTJIS_CHARSET) << r.name;
        // -112 is also the rule's own height, so a matched request keeps its height, and an
        // unmatched one such as -111 or 112 keeps what it asked.
        EXPECT_EQ(made.lfHeight, r.matched ? -112 : r.height) << r.name;
        EXPECT_EQ(made.lfWidth, r.matched ? 0 : r.width) << r.name;
        EXPECT_EQ(made.lfWeight, r.matched ? 400 : r.weight) << r.name;
        // Every other field as asked.
        EXPECT_EQ(made.lfItalic, 1) << r.name;
        EXPECT_EQ(made.lfUnderline, 1) << r.name;
        EXPECT_EQ(made.lfStrikeOut, 0) << r.name;
        EXPECT_EQ(made.lfOutPrecision, OUT_TT_PRECIS) << r.name;
        EXPECT_EQ(made.lfQuality, ANTIALIASED_QUALITY) << r.name;
        EXPECT_EQ(made.lfPitchAndFamily, FIXED_PITCH | FF_MODERN) << r.name;
    }
}

// Each row differs from the matching one in a single way; any one difference, even a trailing
// blank or a positive height of 112, must leave the font unmatched and unrecorded.
TEST_F(FontHooks, WideRequestsAreMatchedByTheRuleUnitsOnly) {
    const std::wstring rule = RuleFace;
    const std::wstring longFace = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";  // 40 units
    const Request requests[] = {
        {"rule face and size", RuleFace, -112, 0, 400, true, L""},
        {"height -111", RuleFace, -111, 0, 400, false, rule},
        {"height 112", RuleFace, 112, 0, 400, false, rule},
        {"width 1", RuleFace, -112, 1, 400, false, rule},
        {"weight 700", RuleFace, -112, 0, 700, false, rule},
        {"trailing blank", L"\u4FF5\u4FFD \u50D1\u50D4\u50E2\u50CB ", -112, 0, 400, false, rule + L" "},
        {"Japanese face", GothicFace, -112, 0, 400, false, GothicFace},
        {"no face name", nullptr, -112, 0, 400, false, L""},
        {"face of 40 units is cut to 31", longFace.c_str(), 20, 0, 400, false, longFace.substr(0, 31)},
    };
    for (const Request& r : requests) {
        CheckRequest(r);
    }
}

TEST_F(FontHooks, MatchedRequestIsLoggedOnce) {
    LogCapture log;
    // This goes through HookCreateFontIndirectW, which must log exactly one line for the match.
    const HFONT font = MakeRuleFont();
    ASSERT_NE(font, nullptr);
    // Take empties the captured lines, so a second call would see only newer lines.
    const std::vector<std::wstring> lines = log.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], L"CreateFontIndirectW matched rule. Creating remappable font. [" + std::wstring(RuleFace) +
                            L"] -> [SimHei]");
}

// Takes the place of the real CreateFontIndirectW, so a matched request meets a refusal.
HFONT WINAPI RefuseFont(const LOGFONTW*) {
    return nullptr;
}

TEST_F(FontHooks, MatchedRequestThatTheRealFunctionRefusesGivesNullAndRecordsNothing) {
    pfnCreateFontIndirectW = &RefuseFont;
    EXPECT_EQ(MakeRuleFont(), nullptr);
    // RemappableFonts is shared between threads and read only under its mutex; a refused font must
    // not leave a null handle recorded.
    const std::lock_guard<std::mutex> lock(RemappableFontsMutex);
    EXPECT_TRUE(RemappableFonts.empty());
}

TEST_F(FontHooks, MissingPointersGiveFailureValues) {
    LOGFONTW wide = {};
    wcscpy(wide.lfFaceName, RuleFace);
    wide.lfHeight = -112;
    wide.lfWeight = 400;
    LOGFONTA narrow = {};
    narrow.lfHeight = -112;
    narrow.lfWeight = 400;
    auto createAll = [&] {
        return std::vector<HFONT>{
            HookCreateFontA(-112, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, "Arial"),
            HookCreateFontW(-112, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, RuleFace),
            HookCreateFontIndirectA(&narrow),
            HookCreateFontIndirectW(&wide),
        };
    };
    // Each case nulls one of the four gdi32 font pointers through a pointer to it; `made` says
    // which of the four hooks must still return a font.
    struct Case {
        const char* name;
        decltype(pfnCreateFontA)* a;
        decltype(pfnCreateFontW)* w;
        decltype(pfnCreateFontIndirectA)* ia;
        decltype(pfnCreateFontIndirectW)* iw;
        std::vector<bool> made;  // CreateFontA, CreateFontW, CreateFontIndirectA, CreateFontIndirectW
    };
    // The expectations show how the hooks route their calls: without CreateFontW the ANSI
    // CreateFontA hook fails too, and without CreateFontIndirectW every hook fails.
    const Case cases[] = {
        {"CreateFontA missing", &pfnCreateFontA, nullptr, nullptr, nullptr, {false, true, true, true}},
        {"CreateFontW missing", nullptr, &pfnCreateFontW, nullptr, nullptr, {false, false, true, true}},
        {"CreateFontIndirectA missing", nullptr, nullptr, &pfnCreateFontIndirectA, nullptr,
         {true, true, false, true}},
        {"CreateFontIndirectW missing", nullptr, nullptr, nullptr, &pfnCreateFontIndirectW,
         {false, false, false, false}},
    };
    for (const Case& c : cases) {
        // This restores all pointers before each case, so only the case's own pointer is null.
        UseRealGdi();
        if (c.a) *c.a = nullptr;
        if (c.w) *c.w = nullptr;
        if (c.ia) *c.ia = nullptr;
        if (c.iw) *c.iw = nullptr;
        const std::vector<HFONT> fonts = createAll();
        for (std::size_t i = 0; i < fonts.size(); ++i) {
            EXPECT_EQ(fonts[i] != nullptr, c.made[i]) << c.name << ", hook " << i;
        }
    }
    UseRealGdi();
    // A null LOGFONT pointer must yield a null font rather than being read.
    EXPECT_EQ(HookCreateFontIndirectW(nullptr), nullptr);
    EXPECT_EQ(HookCreateFontIndirectA(nullptr), nullptr);

    const HFONT font = MakeRuleFont();
    MemoryDc memory(8, 8);
    // With no real SelectObject, the hook returns null and leaves this thread's remapping state
    // off.
    pfnSelectObject = nullptr;
    EXPECT_EQ(HookSelectObject(memory.dc, font), nullptr);
    EXPECT_FALSE(RemapFontSelected);
    pfnDeleteObject = nullptr;
    // With no real DeleteObject, the hook reports failure and the font stays recorded, since it
    // was not deleted.
    EXPECT_FALSE(HookDeleteObject(font));
    EXPECT_TRUE(IsRemappable(font));
}

TEST_F(FontHooks, SelectionIsRecordedPerThreadWhateverTheDevice) {
    const HFONT rule = MakeRuleFont();
    ASSERT_NE(rule, nullptr);
    const HFONT plain = CreateFontW(-12, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, L"Arial");
    MemoryDc first(8, 8);
    MemoryDc second(8, 8);

    EXPECT_FALSE(RemapFontSelected);
    // ResetFontState in SetUp leaves this thread's description empty.
    EXPECT_EQ(SelectedFontDescription[0], L'\0');
    HookSelectObject(first.dc, rule);
    EXPECT_TRUE(RemapFontSelected);
    EXPECT_STREQ(SelectedFontDescription, L"Font Name: SimHei, Height: -112, Width: 0, Weight: 400");

    // Another thread has its own state, and its selection into another device changes nothing here.
    bool otherBefore = true;
    bool otherAfterRule = false;
    bool otherAfterPlain = true;
    std::wstring otherDescription;
    // The lambda writes the locals by reference; join() ends the thread before they are read, so
    // no further locking is needed.
    std::thread([&] {
        otherBefore = RemapFontSelected;
        HookSelectObject(second.dc, rule);
        otherAfterRule = RemapFontSelected;
        HookSelectObject(second.dc, plain);
        otherAfterPlain = RemapFontSelected;
        otherDescription = SelectedFontDescription;
    }).join();
    EXPECT_FALSE(otherBefore);
    EXPECT_TRUE(otherAfterRule);
    EXPECT_FALSE(otherAfterPlain);
    // The description holds the face, height, width and weight of the font selected last on that
    // thread, here the plain one.
    EXPECT_EQ(otherDescription, L"Font Name: Arial, Height: -12, Width: 0, Weight: 400");
    EXPECT_TRUE(RemapFontSelected);
    EXPECT_STREQ(SelectedFontDescription, L"Font Name: SimHei, Height: -112, Width: 0, Weight: 400");

    // Objects that are not fonts change nothing; the rule font stays in force on the second device.
    const HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
    // Selecting a brush or a pen must not count as selecting a font, so remapping stays on.
    HookSelectObject(second.dc, brush);
    HookSelectObject(second.dc, GetStockObject(BLACK_PEN));
    EXPECT_TRUE(RemapFontSelected);

    // A stock font is a font: selecting it ends remapping on this thread.
    HookSelectObject(second.dc, GetStockObject(SYSTEM_FONT));
    EXPECT_FALSE(RemapFontSelected);
    // The stock font's face varies by system, so only the description's prefix is checked (rfind
    // from position 0 returning 0).
    EXPECT_EQ(std::wstring(SelectedFontDescription).rfind(L"Font Name: ", 0), 0u);
    // This puts a non-rule font into both devices before they are torn down at the end of the
    // test.
    HookSelectObject(first.dc, plain);
    HookSelectObject(second.dc, plain);
    DeleteObject(brush);
}

TEST_F(FontHooks, DeletionTakesTheFontOutOfTheSet) {
    const HFONT kept = MakeRuleFont();
    const HFONT deleted = MakeRuleFont();
    ASSERT_TRUE(IsRemappable(kept));
    ASSERT_TRUE(IsRemappable(deleted));
    EXPECT_TRUE(HookDeleteObject(deleted));
    EXPECT_FALSE(IsRemappable(deleted));
    EXPECT_TRUE(IsRemappable(kept));

    // A font that was never recorded: the real result, the set unchanged.
    const HFONT plain = CreateFontW(-12, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, L"Arial");
    // The first delete succeeds as the real call does; the second, on a handle already gone,
    // returns what the real call returns for it, FALSE.
    EXPECT_TRUE(HookDeleteObject(plain));
    EXPECT_FALSE(HookDeleteObject(plain));
    EXPECT_TRUE(IsRemappable(kept));

    // Deleting the thread's last selected font leaves the thread's state until its next selection.
    MemoryDc memory(8, 8);
    HookSelectObject(memory.dc, kept);
    ASSERT_TRUE(RemapFontSelected);
    // The handle leaves the set at once, but the thread's flag keeps its value until the next
    // selection.
    HookDeleteObject(kept);
    EXPECT_FALSE(IsRemappable(kept));
    EXPECT_TRUE(RemapFontSelected);
    // Still selected, the font lives on until it is deselected; selecting the same handle again is
    // selecting a font that is no longer recorded.
    HookSelectObject(memory.dc, kept);
    EXPECT_FALSE(RemapFontSelected);
    // This replaces the deleted font in the device before the MemoryDc destructor runs.
    HookSelectObject(memory.dc, GetStockObject(SYSTEM_FONT));
}

TEST_F(FontHooks, FaceNamesAreReadNoFurtherThanTheRealFunctionsRead) {
    // Faces without their NUL that end where readable memory ends: CreateFontA reads at most 31 bytes of its face
    // and CreateFontW at most 31 units, and so must their hooks.
    const std::string narrow(32, 'N');
    const std::wstring wide(31, L'W');
    // The 32 bytes and the 31 units each end exactly at a PAGE_NOACCESS page, so reading one unit
    // further would raise an access violation.
    const AtPageEnd narrowFace(narrow.data(), narrow.size());
    const AtPageEnd wideFace(wide.data(), wide.size() * sizeof(wchar_t));
    // This must be built before the rows, because the rows call the hooks and the real functions
    // while they are initialised.
    const RaisedExceptions raised;  // by the hooks as by the real functions: none
    const struct {
        const char* name;
        HFONT hooked;
        HFONT real;
    } rows[] = {
        {"CreateFontA, 32 bytes", HookCreateFontA(20, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, narrowFace.As<char>()),
         CreateFontA(20, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, narrowFace.As<char>())},
        {"CreateFontW, 31 units", HookCreateFontW(20, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, wideFace.As<wchar_t>()),
         CreateFontW(20, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, wideFace.As<wchar_t>())},
    };
    for (const auto& row : rows) {
        ASSERT_NE(row.hooked, nullptr) << row.name;
        ASSERT_NE(row.real, nullptr) << row.name;
        // Both routes must cut the face at the same place, so their faces match.
        EXPECT_EQ(std::wstring(LogFontOf(row.hooked).lfFaceName), std::wstring(LogFontOf(row.real).lfFaceName))
            << row.name;
        DeleteObject(row.hooked);
        DeleteObject(row.real);
    }
    EXPECT_EQ(raised.Count(), 0);
}

TEST(AnsiToWide, ConvertsEveryByte) {
    EXPECT_EQ(AnsiToWide(""), L"");
    // An embedded NUL is converted like any other byte, giving three units, not one.
    EXPECT_EQ(AnsiToWide(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
    EXPECT_EQ(AnsiToWide("Arial"), L"Arial");
}

}  // namespace
