/*
 * Tests the GDI text hooks against a recording GDI whose calls are kept in a global list and read
 * with TakeCalls. When the rule font is selected through HookSelectObject, RemapFontSelected is
 * set: wide text is then remapped through the character map into a copy, and each hooked call is
 * logged. ANSI text and glyph requests are read as code page 932 and sent to the wide functions,
 * with any spacing array regrouped to match the converted units. Glyph indices, bad counts and
 * null text go to the real function unchanged. A final test uses real GDI and compares pixels.
 */
#include "text/text_hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gdi_support.h"
#include "log_capture.h"

namespace {

// Every log line written under the rule font from MakeRuleFont ends with this font description, so
// a change to how that font is made changes every log expectation below.
const std::wstring SimHeiDescription = L"Font Name: SimHei, Height: -112, Width: 0, Weight: 400";

class TextHooks : public ::testing::Test {
protected:
    // The log is drained last, after the fonts are made, so each test sees only what its own hook
    // calls logged.
    void SetUp() override {
        UseRecordingGdi();
        ResetFontState();
        FillSomeCharMap();
        ruleFont_ = MakeRuleFont();
        plainFont_ = CreateFontW(-16, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, L"Arial");
        log_.Take();
    }
    // The stock font is selected through the hook before the fonts are deleted, so no deleted font
    // stays selected in the DC and the hook's selection state is reset.
    void TearDown() override {
        HookSelectObject(memory_.dc, GetStockObject(SYSTEM_FONT));
        DeleteObject(ruleFont_);
        DeleteObject(plainFont_);
    }
    // An ASSERT in a void helper returns only from the helper, so a failed selection still lets
    // the calling test run on.
    void SelectRuleFont() {
        HookSelectObject(memory_.dc, ruleFont_);
        ASSERT_TRUE(RemapFontSelected);
    }
    void SelectPlainFont() {
        HookSelectObject(memory_.dc, plainFont_);
        ASSERT_FALSE(RemapFontSelected);
    }
    // The swap empties the global call list, so each TakeCalls returns only the calls made since
    // the previous one.
    std::vector<GdiCall> TakeCalls() {
        std::vector<GdiCall> calls;
        calls.swap(GdiCalls());
        return calls;
    }

    MemoryDc memory_{64, 32};
    HFONT ruleFont_ = nullptr;
    HFONT plainFont_ = nullptr;
    LogCapture log_;
};

// Without the rule font, both text calls reach gdi32 with the caller's own pointers, options,
// rectangle and spacing, and nothing is logged.
TEST_F(TextHooks, WithoutTheRuleFontWideCallsPassThroughUntouched) {
    SelectPlainFont();
    const wchar_t text[] = L"\u9019\u8AAC";
    EXPECT_TRUE(HookTextOutW(memory_.dc, 1, 2, text, 2));
    const RECT rect = {0, 0, 10, 10};
    const INT spacing[] = {5, 6};
    EXPECT_TRUE(HookExtTextOutW(memory_.dc, 3, 4, ETO_CLIPPED, &rect, text, 2, spacing));
    GLYPHMETRICS metrics;
    const MAT2 identity = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};
    // 0x13042 has bits above the low 16; even without remapping, only the low word reaches gdi32.
    HookGetGlyphOutlineW(memory_.dc, 0x13042, GGO_METRICS, &metrics, 0, nullptr, &identity);

    const std::vector<GdiCall> calls = TakeCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].function, "TextOutW");
    EXPECT_EQ(calls[0].textPointer, text);  // the caller's very buffer
    EXPECT_EQ(calls[0].count, 2);
    EXPECT_EQ(calls[0].x, 1);
    EXPECT_EQ(calls[0].y, 2);
    EXPECT_EQ(calls[1].function, "ExtTextOutW");
    EXPECT_EQ(calls[1].textPointer, text);
    EXPECT_EQ(calls[1].options, static_cast<UINT>(ETO_CLIPPED));
    EXPECT_EQ(calls[1].rect, &rect);
    EXPECT_EQ(calls[1].spacingPointer, spacing);
    EXPECT_EQ(calls[2].function, "GetGlyphOutlineW");
    EXPECT_EQ(calls[2].character, 0x3042u);  // the high bits never reach gdi32
    EXPECT_TRUE(log_.Take().empty());
}

// Under the rule font, the remapped text is drawn from a new buffer, so the caller's buffer is
// left as it was. The count is unchanged, so ExtTextOutW still gets the caller's spacing pointer.
TEST_F(TextHooks, UnderTheRuleFontWideTextIsDrawnRemappedFromACopy) {
    SelectRuleFont();
    const std::wstring given = L"A\u9019\u8AAC\u3002\u30FC";
    std::vector<wchar_t> buffer(given.begin(), given.end());
    EXPECT_TRUE(HookTextOutW(memory_.dc, 0, 0, buffer.data(), static_cast<int>(buffer.size())));
    const INT spacing[] = {1, 2, 3, 4, 5};
    EXPECT_TRUE(HookExtTextOutW(memory_.dc, 0, 0, 0, nullptr, buffer.data(), static_cast<UINT>(buffer.size()), spacing));

    // Characters with an entry in FillSomeCharMap's map are replaced one for one (0x9019 to
    // 0x8FD9, 0x8AAC to 0x8BF4, 0x30FC to 0x2014). 'A' and 0x3002 have no entry and stay, so the
    // length is still 5.
    const std::wstring expected = L"A\u8FD9\u8BF4\u3002\u2014";
    const std::vector<GdiCall> calls = TakeCalls();
    ASSERT_EQ(calls.size(), 2u);
    for (const GdiCall& call : calls) {
        EXPECT_EQ(call.wide, expected) << call.function;
        EXPECT_EQ(call.count, 5) << call.function;
        EXPECT_NE(call.textPointer, buffer.data()) << call.function;
    }
    EXPECT_EQ(calls[1].spacingPointer, spacing);
    EXPECT_EQ(std::wstring(buffer.begin(), buffer.end()), given);  // the caller's buffer is untouched

    // Each text call logs two lines: the original string with the font, then the mapping. That
    // gives 4 lines for 2 calls.
    const std::vector<std::wstring> lines = log_.Take();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], L"TextOutW string: \"" + given + L"\" with " + SimHeiDescription);
    EXPECT_EQ(lines[1], L"    -> Mapped \"" + given + L"\" to \"" + expected + L"\"");
    EXPECT_EQ(lines[2], L"ExtTextOutW string: \"" + given + L"\" with " + SimHeiDescription);
    EXPECT_EQ(lines[3], lines[1]);
}

// 0x10041 is cut to 0x41 ('A'), which has no map entry. It gets a request line but no "Mapped"
// line, so there are 3 lines in all.
TEST_F(TextHooks, UnderTheRuleFontGlyphRequestsAreRemapped) {
    SelectRuleFont();
    GLYPHMETRICS metrics;
    const MAT2 identity = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};
    HookGetGlyphOutlineW(memory_.dc, 0x9019, GGO_METRICS, &metrics, 0, nullptr, &identity);
    HookGetGlyphOutlineW(memory_.dc, 0x10041, GGO_METRICS, &metrics, 0, nullptr, &identity);

    const std::vector<GdiCall> calls = TakeCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].character, 0x8FD9u);
    EXPECT_EQ(calls[1].character, 0x41u);
    const std::vector<std::wstring> lines = log_.Take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], L"GetGlyphOutlineW char: '\u9019' with " + SimHeiDescription);
    EXPECT_EQ(lines[1], L"    -> Mapped to: '\u8FD9'");
    EXPECT_EQ(lines[2], L"GetGlyphOutlineW char: 'A' with " + SimHeiDescription);
}

// With a glyph-index flag, nothing is converted, remapped or logged. 0x19019 keeps its high bits,
// and both text calls get the caller's array as it is.
TEST_F(TextHooks, GlyphIndicesPassThroughUnchanged) {
    SelectRuleFont();
    GLYPHMETRICS metrics;
    const MAT2 identity = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};
    HookGetGlyphOutlineW(memory_.dc, 0x19019, GGO_METRICS | GGO_GLYPH_INDEX, &metrics, 0, nullptr, &identity);
    HookGetGlyphOutlineA(memory_.dc, 0x82A0, GGO_METRICS | GGO_GLYPH_INDEX, &metrics, 0, nullptr, &identity);
    const WORD glyphs[] = {0x9019, 0x30FC};
    HookExtTextOutW(memory_.dc, 0, 0, ETO_GLYPH_INDEX, nullptr, reinterpret_cast<LPCWSTR>(glyphs), 2, nullptr);
    HookExtTextOutA(memory_.dc, 0, 0, ETO_GLYPH_INDEX, nullptr, reinterpret_cast<LPCSTR>(glyphs), 2, nullptr);

    const std::vector<GdiCall> calls = TakeCalls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].function, "GetGlyphOutlineW");
    EXPECT_EQ(calls[0].character, 0x19019u);
    EXPECT_EQ(calls[1].function, "GetGlyphOutlineA");
    EXPECT_EQ(calls[1].character, 0x82A0u);
    EXPECT_EQ(calls[2].function, "ExtTextOutW");
    EXPECT_EQ(calls[2].textPointer, glyphs);
    EXPECT_EQ(calls[3].function, "ExtTextOutA");
    EXPECT_EQ(calls[3].textPointer, glyphs);
    EXPECT_TRUE(log_.Take().empty());
}

// A lead byte in bits 8 to 15 forms a two-byte character with the low byte. Otherwise only the low
// byte counts, and bits above 16 are ignored. The result then goes through the rule font's map
// like wide input.
TEST_F(TextHooks, AnsiGlyphRequestsAreReadAsShiftJis) {
    struct Case {
        UINT character;
        const char* expectedFunction;
        UINT expectedCharacter;
    };
    const Case cases[] = {
        {0x82A0, "GetGlyphOutlineW", 0x3042},  // 0x82 is a lead byte: あ
        {0x0041, "GetGlyphOutlineW", 0x0041},
        {0x1241, "GetGlyphOutlineW", 0x0041},  // 0x12 is no lead byte: only 0x41 counts
        {0x7F0041, "GetGlyphOutlineW", 0x0041},
        {0x00B1, "GetGlyphOutlineW", 0xFF71},  // half-width katakana ｱ
        {0x9487, "GetGlyphOutlineW", 0x8FD9},  // 這, remapped under the rule font
        {0x0000, "GetGlyphOutlineA", 0x0000},  // converts to nothing: the real ANSI function
    };
    SelectRuleFont();
    GLYPHMETRICS metrics;
    const MAT2 identity = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};
    for (const Case& c : cases) {
        HookGetGlyphOutlineA(memory_.dc, c.character, GGO_METRICS, &metrics, 0, nullptr, &identity);
        const std::vector<GdiCall> calls = TakeCalls();
        ASSERT_EQ(calls.size(), 1u) << std::hex << c.character;
        EXPECT_EQ(calls[0].function, c.expectedFunction) << std::hex << c.character;
        EXPECT_EQ(calls[0].character, c.expectedCharacter) << std::hex << c.character;
    }

    // Without the wide function the ANSI one answers, unchanged.
    pfnGetGlyphOutlineW = nullptr;
    HookGetGlyphOutlineA(memory_.dc, 0x82A0, GGO_METRICS, &metrics, 0, nullptr, &identity);
    const std::vector<GdiCall> calls = TakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, "GetGlyphOutlineA");
    EXPECT_EQ(calls[0].character, 0x82A0u);
}

// The count given to TextOutW is in converted wide units, so the 3 bytes of the first case become
// 2 units. A negative count, or null text with a nonzero count, goes unchanged to TextOutA. A zero
// count still goes to the wide path with empty text.
TEST_F(TextHooks, AnsiTextIsDrawnByTheWideFunctionAsShiftJis) {
    struct Case {
        const char* name;
        const char* text;
        int count;
        bool ruleFont;
        const char* expectedFunction;
        std::wstring expectedText;
        long long expectedCount;
    };
    const Case cases[] = {
        {"double-byte character counts as one unit", "\x82\xA0" "A", 3, false, "TextOutW", L"\u3042A", 2},
        {"remapped under the rule font", "\x94\x87\x90\xE0!", 5, true, "TextOutW", L"\u8FD9\u8BF4!", 3},
        {"not remapped under another font", "\x94\x87", 2, false, "TextOutW", L"\u9019", 1},
        {"count 0", "abc", 0, false, "TextOutW", L"", 0},
        {"null with count 0", nullptr, 0, false, "TextOutW", L"", 0},
        {"null with a count: the real ANSI function", nullptr, 5, false, "TextOutA", L"", 5},
        {"negative count: the real ANSI function", "abc", -1, true, "TextOutA", L"", -1},
    };
    for (const Case& c : cases) {
        if (c.ruleFont) {
            SelectRuleFont();
        } else {
            SelectPlainFont();
        }
        HookTextOutA(memory_.dc, 7, 8, c.text, c.count);
        const std::vector<GdiCall> calls = TakeCalls();
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].function, c.expectedFunction) << c.name;
        EXPECT_EQ(calls[0].wide, c.expectedText) << c.name;
        EXPECT_EQ(calls[0].count, c.expectedCount) << c.name;
        EXPECT_EQ(calls[0].x, 7) << c.name;
        // Only the fallback is checked for the caller's pointer; converted text lives in a buffer
        // the hook owns.
        if (calls[0].function == "TextOutA") {
            EXPECT_EQ(calls[0].textPointer, c.text) << c.name;
        }
    }
}

// The byte-wise spacing is regrouped to the converted characters: a double-byte character's two
// entries are summed. With ETO_PDY, entries come in x,y pairs, and each axis is summed on its own.
// For the fourth case, the pairs (10,1) (3,2) (4,5) (20,6) become (10,1) (7,7) (20,6).
TEST_F(TextHooks, ExtTextOutASpacingFollowsTheConvertedText) {
    struct Case {
        const char* name;
        std::string text;
        UINT options;
        std::vector<INT> spacing;  // as the game passes it: one entry (with ETO_PDY, two) per byte
        std::wstring expectedText;
        std::vector<INT> expectedSpacing;
    };
    const Case cases[] = {
        {"single-byte only", "AB", 0, {10, 20}, L"AB", {10, 20}},
        {"double-byte character sums its two entries", "A\x82\xA0" "B", 0, {10, 3, 4, 20}, L"A\u3042B", {10, 7, 20}},
        {"two double-byte characters", "\x94\x87\x90\xE0", 0, {1, 2, 30, 40}, L"\u9019\u8AAC", {3, 70}},
        {"pairs with ETO_PDY", "A\x82\xA0" "B", ETO_PDY, {10, 1, 3, 2, 4, 5, 20, 6}, L"A\u3042B", {10, 1, 7, 7, 20, 6}},
    };
    SelectPlainFont();
    for (const Case& c : cases) {
        HookExtTextOutA(memory_.dc, 0, 0, c.options, nullptr, c.text.data(), static_cast<UINT>(c.text.size()),
                        c.spacing.data());
        const std::vector<GdiCall> calls = TakeCalls();
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].function, "ExtTextOutW") << c.name;
        EXPECT_EQ(calls[0].wide, c.expectedText) << c.name;
        EXPECT_EQ(calls[0].spacing, c.expectedSpacing) << c.name;
    }
}

// Whatever the decoder does with broken bytes, there must be one spacing entry per wide unit per
// axis, and the entries must still sum to the original total of 9 per entry.
TEST_F(TextHooks, ExtTextOutASpacingStaysInStepWithMalformedText) {
    const std::string texts[] = {
        "AB\x82",                         // a lead byte with nothing after it
        "\x82" " A",                      // a lead byte followed by a byte that cannot trail
        "\x81\x7F\x82\xA0",               // an invalid pair, then あ
        "\xFF\xFD" "A",                    // bytes that are no characters
        std::string("A\x82\0" "B", 4),    // a lead byte before NUL: two units for the pair
        std::string("\x82\0\x82\xA0", 4),  // the same, then あ
    };
    SelectPlainFont();
    for (UINT options : {0u, static_cast<UINT>(ETO_PDY)}) {
        for (const std::string& text : texts) {
            // With ETO_PDY, each byte carries two entries (x and y), so the input array is twice
            // the text length.
            const std::size_t axes = options == 0 ? 1 : 2;
            const std::vector<INT> spacing(text.size() * axes, 9);
            HookExtTextOutA(memory_.dc, 0, 0, options, nullptr, text.data(), static_cast<UINT>(text.size()),
                            spacing.data());
            const std::vector<GdiCall> calls = TakeCalls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_FALSE(calls[0].wide.empty());
            EXPECT_EQ(calls[0].spacing.size(), calls[0].wide.size() * axes);
            long long total = 0;
            for (INT entry : calls[0].spacing) {
                total += entry;
            }
            EXPECT_EQ(total, 9 * static_cast<long long>(spacing.size())) << "no advance lost or invented";
        }
    }
}

// Counts are read as signed for the ANSI function: 0x80000000 counts as negative and falls back
// unchanged. The wide hooks pass such counts through to the wide function as given.
TEST_F(TextHooks, ExtTextOutAEdgeCounts) {
    SelectPlainFont();
    const RECT rect = {0, 0, 20, 20};
    // Nothing to draw still reaches the wide function, so the opaque rectangle is filled.
    HookExtTextOutA(memory_.dc, 0, 0, ETO_OPAQUE, &rect, "abc", 0, nullptr);
    HookExtTextOutA(memory_.dc, 0, 0, ETO_OPAQUE, &rect, nullptr, 0, nullptr);
    // A count that reads as negative, and a null text with a count: the real ANSI function, unchanged.
    HookExtTextOutA(memory_.dc, 0, 0, 0, nullptr, "abc", 0x80000000u, nullptr);
    HookExtTextOutA(memory_.dc, 0, 0, 0, nullptr, nullptr, 3, nullptr);
    // The same for the wide function.
    HookExtTextOutW(memory_.dc, 0, 0, 0, nullptr, L"abc", 0xFFFFFFFFu, nullptr);
    HookTextOutW(memory_.dc, 0, 0, L"abc", -1);

    const std::vector<GdiCall> calls = TakeCalls();
    ASSERT_EQ(calls.size(), 6u);
    // Both zero-count calls, one with text and one with null, reach ExtTextOutW with count 0,
    // keeping ETO_OPAQUE and the caller's rectangle.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(calls[i].function, "ExtTextOutW");
        EXPECT_EQ(calls[i].count, 0);
        EXPECT_EQ(calls[i].options, static_cast<UINT>(ETO_OPAQUE));
        EXPECT_EQ(calls[i].rect, &rect);
    }
    EXPECT_EQ(calls[2].function, "ExtTextOutA");
    EXPECT_EQ(calls[2].count, 0x80000000ll);
    EXPECT_EQ(calls[3].function, "ExtTextOutA");
    EXPECT_EQ(calls[3].textPointer, nullptr);
    EXPECT_EQ(calls[3].count, 3);
    EXPECT_EQ(calls[4].function, "ExtTextOutW");
    EXPECT_EQ(calls[4].count, 0xFFFFFFFFll);
    EXPECT_EQ(calls[5].function, "TextOutW");
    EXPECT_EQ(calls[5].count, -1);
}

// When a needed function pointer is null, each hook returns its failure value (FALSE, or GDI_ERROR
// for glyphs) and records no call.
TEST_F(TextHooks, MissingPointersGiveFailureValuesAndCallNothing) {
    SelectRuleFont();
    GLYPHMETRICS metrics;
    const MAT2 identity = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};
    UseRecordingGdi();
    pfnTextOutW = nullptr;
    pfnExtTextOutW = nullptr;
    pfnGetGlyphOutlineW = nullptr;
    EXPECT_FALSE(HookTextOutW(memory_.dc, 0, 0, L"a", 1));
    EXPECT_FALSE(HookExtTextOutW(memory_.dc, 0, 0, 0, nullptr, L"a", 1, nullptr));
    EXPECT_EQ(HookGetGlyphOutlineW(memory_.dc, 0x41, GGO_METRICS, &metrics, 0, nullptr, &identity), GDI_ERROR);
    // The ANSI text hooks go to the wide path, which has nothing to call.
    EXPECT_FALSE(HookTextOutA(memory_.dc, 0, 0, "a", 1));
    EXPECT_FALSE(HookExtTextOutA(memory_.dc, 0, 0, 0, nullptr, "a", 1, nullptr));
    EXPECT_TRUE(TakeCalls().empty());

    UseRecordingGdi();
    pfnTextOutA = nullptr;
    pfnExtTextOutA = nullptr;
    pfnGetGlyphOutlineA = nullptr;
    EXPECT_FALSE(HookTextOutA(memory_.dc, 0, 0, "a", 1));
    EXPECT_FALSE(HookExtTextOutA(memory_.dc, 0, 0, 0, nullptr, "a", 1, nullptr));
    EXPECT_EQ(HookGetGlyphOutlineA(memory_.dc, 0x41, GGO_METRICS, &metrics, 0, nullptr, &identity), GDI_ERROR);
    EXPECT_TRUE(TakeCalls().empty());
}

// The whole byte length is converted, so an embedded NUL is kept as a wide NUL. 0x5C and 0x7E come
// out as backslash and tilde.
TEST(SjisToWide, ReadsEveryByteAsCodePage932) {
    EXPECT_EQ(SjisToWide(""), L"");
    EXPECT_EQ(SjisToWide("\x82\xA0" "A"), L"\u3042A");
    EXPECT_EQ(SjisToWide(std::string("a\0\x82\xA0", 4)), std::wstring(L"a\0\u3042", 3));
    EXPECT_EQ(SjisToWide("\x5C\x7E"), L"\\~");
}

// Text drawn through the hook under the rule font looks exactly like the remapped text drawn directly.
TEST(TextHooksPixels, HookedDrawingEqualsTheRemappedTextDrawnDirectly) {
    // Real GDI here. Only the hooked DC selects the font through HookSelectObject, which is what
    // sets RemapFontSelected; the other two DCs use plain SelectObject, so their text is drawn
    // exactly as given.
    UseRealGdi();
    ResetFontState();
    FillSomeCharMap();
    const HFONT font = MakeRuleFont();
    ASSERT_NE(font, nullptr);
    MemoryDc hooked(640, 140);
    MemoryDc direct(640, 140);
    MemoryDc unmapped(640, 140);
    HookSelectObject(hooked.dc, font);
    ASSERT_TRUE(RemapFontSelected);
    SelectObject(direct.dc, font);
    SelectObject(unmapped.dc, font);

    // 這説凜時 in Shift-JIS, drawn through the ANSI hook.
    ASSERT_TRUE(HookTextOutA(hooked.dc, 4, 4, "\x94\x87\x90\xE0\xEA\xA3\x8E\x9E", 8));
    // The expected remapped text, drawn directly, gives the reference pixels the hooked drawing
    // must match.
    ASSERT_TRUE(TextOutW(direct.dc, 4, 4, L"\u8FD9\u8BF4\u4F60\u65F6", 4));
    // The original characters, unmapped; their pixels must differ, or the equality above would
    // prove nothing.
    ASSERT_TRUE(TextOutW(unmapped.dc, 4, 4, L"\u9019\u8AAC\u51DC\u6642", 4));

    const std::vector<DWORD> hookedPixels = hooked.Pixels();
    EXPECT_EQ(hookedPixels, direct.Pixels());
    EXPECT_NE(hookedPixels, unmapped.Pixels()) << "the glyphs of the two texts should differ";
    // A bitmap of only 0x00FFFFFF pixels would mean the hooked call drew nothing.
    EXPECT_NE(hookedPixels, std::vector<DWORD>(hookedPixels.size(), 0x00FFFFFF)) << "nothing was drawn";

    // The stock font is selected back into each DC before DeleteObject, so the font is not deleted
    // while a DC still holds it.
    SelectObject(hooked.dc, GetStockObject(SYSTEM_FONT));
    SelectObject(direct.dc, GetStockObject(SYSTEM_FONT));
    SelectObject(unmapped.dc, GetStockObject(SYSTEM_FONT));
    DeleteObject(font);
}

}  // namespace
