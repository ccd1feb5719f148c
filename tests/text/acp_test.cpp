// Behaviour that depends on the process ANSI code page. Built twice: once run with code page 936
// (Chinese) and once with 932 (Japanese); EXPECTED_ACP says which.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gdi_support.h"
#include "runtime/base/trampolines.h"
#include "text/font_hooks.h"
#include "text/title_hooks.h"
#include "text/title_rules.h"

namespace {

// The game's title in Shift-JIS: クイルミア　体験版.
const char* const GameTitle = "\x83\x4E\x83\x43\x83\x8B\x83\x7E\x83\x41\x81\x40\x91\xCC\x8C\xB1\x94\xC5";
// The expected wide reading of GameTitle when the process code page is not 936.
const std::wstring GameTitleJapanese = L"\u30AF\u30A4\u30EB\u30DF\u30A2\u3000\u4F53\u9A13\u7248";
// The title that every hooked call should show for GameTitle, whichever reading matched.
const std::wstring Translated = L"Quillmere Orrison \u7FFB\u8BD1\u8865\u4E01";
// A code page that MultiByteToWideChar does not know, to take the Shift-JIS reading away.
constexpr UINT NoSuchCodePage = 9;

TEST(AnsiCodePage, IsTheOneThisProgramWasBuiltFor) {
    // EXPECTED_ACP is fixed at build time. If this fails, the program was started under the other
    // code page, and every later branch on EXPECTED_ACP checks the wrong case.
    ASSERT_EQ(GetACP(), static_cast<UINT>(EXPECTED_ACP));
}

// --- Font requests with a narrow face name ---

TEST(NarrowFontRequests, GothicFaceIsMatchedOnlyUnderTheChineseCodePage) {
    UseRealGdi();
    const bool chinese = EXPECTED_ACP == 936;
    LOGFONTA narrow = {};
    narrow.lfHeight = -112;
    narrow.lfWeight = 400;
    narrow.lfItalic = 1;
    narrow.lfCharSet = SHIFTJIS_CHARSET;
    narrow.lfQuality = ANTIALIASED_QUALITY;
    narrow.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
    lstrcpynA(narrow.lfFaceName, GothicFaceShiftJis, LF_FACESIZE);
    // The flat and the structure forms of the request must behave alike, so the loop checks both
    // fonts with the same expectations.
    const HFONT fonts[] = {
        HookCreateFontA(-112, 0, 0, 0, 400, 1, 0, 0, SHIFTJIS_CHARSET, 0, 0, ANTIALIASED_QUALITY,
                        FIXED_PITCH | FF_MODERN, GothicFaceShiftJis),
        HookCreateFontIndirectA(&narrow),
    };
    for (HFONT font : fonts) {
        ASSERT_NE(font, nullptr);
        const LOGFONTW made = LogFontOf(font);
        // Under 936 the face and charset are replaced and the font is reported remappable. Under
        // 932 both stay as requested. Every other field must be copied through unchanged in both
        // cases.
        EXPECT_EQ(IsRemappable(font), chinese);
        EXPECT_EQ(std::wstring(made.lfFaceName), chinese ? L"SimHei" : GothicFace);
        EXPECT_EQ(made.lfCharSet, chinese ? GB2312_CHARSET : SHIFTJIS_CHARSET);
        EXPECT_EQ(made.lfHeight, -112);
        EXPECT_EQ(made.lfWidth, 0);
        EXPECT_EQ(made.lfWeight, 400);
        EXPECT_EQ(made.lfItalic, 1);
        EXPECT_EQ(made.lfQuality, ANTIALIASED_QUALITY);
        EXPECT_EQ(made.lfPitchAndFamily, FIXED_PITCH | FF_MODERN);
    }
}

TEST(NarrowFontRequests, FaceOf32BytesWithoutNulIsCutTo31Units) {
    UseRealGdi();
    LOGFONTA narrow = {};
    narrow.lfHeight = 20;
    // All 32 bytes are filled with no NUL, so the hook must stop on its own and keep 31 wide units
    // plus the terminator.
    for (char& c : narrow.lfFaceName) {
        c = 'F';
    }
    const HFONT font = HookCreateFontIndirectA(&narrow);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(std::wstring(LogFontOf(font).lfFaceName), std::wstring(31, L'F'));
}

// --- Window titles ---

int SetTextMessages = 0;

// Counts WM_SETTEXT so that tests can tell whether a title reached the window through a message.
LRESULT CALLBACK CountingWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_SETTEXT) {
        ++SetTextMessages;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// One call that reached the real SetWindowTextA. The pointer is kept as given, so tests compare
// identity, not text.
struct RealTitleCall {
    HWND window;
    const char* text;
};
std::vector<RealTitleCall> RealSetWindowTextCalls;

// Installed as the hooks' real function; it logs the call before forwarding it.
BOOL WINAPI RecordSetWindowTextA(HWND window, LPCSTR text) {
    RealSetWindowTextCalls.push_back({window, text});
    return SetWindowTextA(window, text);
}

class Titles : public ::testing::Test {
protected:
    void SetUp() override {
        WNDCLASSW windowClass = {};
        windowClass.lpfnWndProc = &CountingWindowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"VornideTitleTest";
        // From the second test on, the class already exists and registration fails. The result is
        // ignored, and the first registration goes on being used.
        RegisterClassW(&windowClass);
        // Routes the hooks' real SetWindowTextA through the recorder and their real
        // CreateWindowExA straight to the platform, again before every test.
        pfnSetWindowTextA = reinterpret_cast<std::uintptr_t>(&RecordSetWindowTextA);
        pfnCreateWindowExA = reinterpret_cast<std::uintptr_t>(&CreateWindowExA);
        window_ = CreateWindowExW(0, L"VornideTitleTest", L"before", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(window_, nullptr);
        // Reset after creation so that only the test's own calls are counted.
        SetTextMessages = 0;
        RealSetWindowTextCalls.clear();
    }
    void TearDown() override {
        if (IsWindow(window_)) {
            DestroyWindow(window_);
        }
    }
    // 256 units hold every title used here; longer text would be cut.
    static std::wstring TextOf(HWND window) {
        wchar_t text[256] = {};
        GetWindowTextW(window, text, 256);
        return text;
    }

    HWND window_ = nullptr;
};

// The rectangle is compared so that setting the translated title is shown not to move or resize
// the window.
TEST_F(Titles, GameTitleIsReplacedWithoutTheRealFunctionOrAMessage) {
    RECT before;
    GetWindowRect(window_, &before);
    EXPECT_TRUE(HookSetWindowTextA(window_, GameTitle));
    EXPECT_EQ(TextOf(window_), Translated);
    EXPECT_TRUE(RealSetWindowTextCalls.empty());
    EXPECT_EQ(SetTextMessages, 0);
    RECT after;
    GetWindowRect(window_, &after);
    EXPECT_TRUE(EqualRect(&before, &after));
}

TEST_F(Titles, TheChineseReadingIsServedWhenTheShiftJisReadingFindsNothing) {
    // The platform's own reading of the title under this code page.
    const std::wstring ansiReading = MultiByteToWide(GameTitle, CP_ACP);
    // The test fails here if the made-up code page reads anything. TranslateTitle given it then
    // has only the ANSI reading to fall back on.
    ASSERT_TRUE(MultiByteToWide(GameTitle, NoSuchCodePage).empty());
    if (EXPECTED_ACP == 936) {
        EXPECT_EQ(ansiReading, TitleRules[1].first);  // rule 1 holds exactly what code page 936 reads
    } else {
        EXPECT_EQ(ansiReading, GameTitleJapanese);
    }
    // With the Shift-JIS reading removed, the translation must still come out, through the ANSI
    // code page's reading. The second call checks the default reading too.
    EXPECT_EQ(TranslateTitle(GameTitle, NoSuchCodePage), Translated);
    EXPECT_EQ(TranslateTitle(GameTitle), Translated);
}

TEST_F(Titles, OtherTitlesGoToTheRealFunctionUnchanged) {
    const std::string title = GameTitle;
    std::string halfWidth = title;
    // Swaps the two-byte first character for one byte, so this string differs from GameTitle only
    // in that character.
    halfWidth.replace(0, 2, 1, '\xB8');  // half-width ｸ for ク
    // A trailing space, a 10-byte prefix, the empty string and plain ASCII: none may count as the
    // game title.
    const std::string others[] = {title + " ", halfWidth, title.substr(0, 10), "", "Quillmere"};
    for (const std::string& other : others) {
        RealSetWindowTextCalls.clear();
        SetTextMessages = 0;
        EXPECT_TRUE(HookSetWindowTextA(window_, other.c_str()));
        ASSERT_EQ(RealSetWindowTextCalls.size(), 1u);
        EXPECT_EQ(RealSetWindowTextCalls[0].window, window_);
        // The hook must pass the caller's own pointer, not a copy of the text.
        EXPECT_EQ(RealSetWindowTextCalls[0].text, other.c_str());
        EXPECT_EQ(SetTextMessages, 1);
        EXPECT_NE(TextOf(window_), Translated);
    }
    RealSetWindowTextCalls.clear();
    // A null title must reach the real function as null.
    HookSetWindowTextA(window_, nullptr);
    ASSERT_EQ(RealSetWindowTextCalls.size(), 1u);
    EXPECT_EQ(RealSetWindowTextCalls[0].text, nullptr);
}

TEST_F(Titles, TitlesThatCannotBeReadGetTheRealFunctionsAnswer) {
    // A window of an ANSI class, whose text the platform takes without converting it first.
    WNDCLASSA ansiClass = {};
    // An ANSI class, so the real function takes the bytes as they are and may itself fault on
    // them.
    ansiClass.lpfnWndProc = &DefWindowProcA;
    ansiClass.hInstance = GetModuleHandleW(nullptr);
    ansiClass.lpszClassName = "VornideAnsiTitleTest";
    RegisterClassA(&ansiClass);
    const HWND window = CreateWindowExA(0, "VornideAnsiTitleTest", "before", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                        nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    // Each title twice, one for the real function and one for the hook: a guard that one uses up is gone for the
    // other.
    const AtPageEnd unterminated[] = {{"abc", 3}, {"abc", 3}};
    const AtPageEnd nothingReadable[] = {{nullptr, 0}, {nullptr, 0}};
    const AtPageEnd nulInAGuardPage[] = {{"abc", 3, PAGE_READWRITE | PAGE_GUARD}, {"abc", 3, PAGE_READWRITE | PAGE_GUARD}};
    const auto nearNull = reinterpret_cast<const char*>(0x10);
    const struct {
        const char* name;
        const char* forReal;
        const char* forHook;
        const AtPageEnd* pages;  // the two titles' pages, where they have them
    } rows[] = {
        {"near null", nearNull, nearNull, nullptr},
        {"a page that cannot be read", nothingReadable[0].As<char>(), nothingReadable[1].As<char>(), nothingReadable},
        {"no NUL before the end of readable memory", unterminated[0].As<char>(), unterminated[1].As<char>(),
         unterminated},
        {"the NUL in a guard page", nulInAGuardPage[0].As<char>(), nulInAGuardPage[1].As<char>(), nulInAGuardPage},
    };
    for (const auto& row : rows) {
        const RaisedExceptions raisedByReal;
        // Runs the real function first, to learn its result and how many exceptions it raises, as
        // the baseline for the hook.
        const BOOL real = SetWindowTextA(window, row.forReal);
        const long realRaised = raisedByReal.Count();
        RealSetWindowTextCalls.clear();
        const RaisedExceptions raised;
        EXPECT_EQ(HookSetWindowTextA(window, row.forHook), real) << row.name;
        // The real function raises what it raises; the hook adds nothing.
        EXPECT_EQ(raised.Count(), realRaised) << row.name;
        ASSERT_EQ(RealSetWindowTextCalls.size(), 1u) << row.name;
        // The hook forwards the unreadable pointer unchanged rather than substituting anything.
        EXPECT_EQ(RealSetWindowTextCalls[0].text, row.forHook) << row.name;
        if (row.pages) {
            // The page after each title must be left as the real function left its own copy, so
            // the hook's reading consumed no guard page that the real call did not.
            EXPECT_EQ(row.pages[1].NextPageProtection(), row.pages[0].NextPageProtection()) << row.name;
        }
    }
    DestroyWindow(window);
}

TEST_F(Titles, GameTitleForNoWindowGivesFalseWithoutTheRealFunction) {
    // A handle taken from a destroyed window, to show that a stale handle fails like a null one.
    const HWND dead = CreateWindowExW(0, L"VornideTitleTest", L"dead", 0, 0, 0, 10, 10, nullptr, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(dead, nullptr);
    DestroyWindow(dead);
    EXPECT_FALSE(HookSetWindowTextA(nullptr, GameTitle));
    EXPECT_FALSE(HookSetWindowTextA(dead, GameTitle));
    // For GameTitle with no live window, the hook returns FALSE itself, never calls the real
    // function, and leaves window_ untouched.
    EXPECT_TRUE(RealSetWindowTextCalls.empty());
    EXPECT_EQ(TextOf(window_), L"before");
}

TEST_F(Titles, WindowCreatedWithTheGameTitleShowsTheTranslation) {
    // Creation through the hook must end with the translated title and no counted WM_SETTEXT.
    const HWND created = HookCreateWindowExA(0, "VornideTitleTest", GameTitle, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                             nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(TextOf(created), Translated);
    EXPECT_EQ(SetTextMessages, 0);
    DestroyWindow(created);

    // No name, or a name that no rule names: the window as created.
    const HWND unnamed = HookCreateWindowExA(0, "VornideTitleTest", nullptr, 0, 0, 0, 10, 10, nullptr, nullptr,
                                             GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_EQ(TextOf(unnamed), L"");
    DestroyWindow(unnamed);
    const HWND other = HookCreateWindowExA(0, "VornideTitleTest", "Launcher", 0, 0, 0, 10, 10, nullptr, nullptr,
                                           GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(TextOf(other), L"Launcher");
    DestroyWindow(other);

    // Creation that fails: NULL, nothing else.
    EXPECT_EQ(HookCreateWindowExA(0, "NoSuchClass", GameTitle, 0, 0, 0, 10, 10, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr),
              nullptr);
    EXPECT_EQ(SetTextMessages, 0);
}

}  // namespace
