// A stand-in for the game: a 32-bit Windows program that does to the hooked functions what the game does.
// It names its window in Shift-JIS through CreateWindowExA and SetWindowTextA, reads its data files through
// CreateFileA, SetFilePointer, ReadFile and CloseHandle, creates the Gothic font with CreateFontA, selects it and
// draws its Shift-JIS script with TextOutA and ExtTextOutA, and asks for glyph outlines. It imports the gdi32
// functions by name, as the game does.
//
// stand_in_game.exe [--patch DLL] [--report FILE] [--image FILE.bmp] [--expect FILE] [--unload] [--log FILE]
//   --patch   load the patch with LoadLibraryW before the game starts (how a loader would)
//   --report  write what the game saw, one "key=value" line each, in UTF-8
//   --image   render the window (title bar and drawn script) into a 24-bit BMP
//   --expect  UTF-8 file of the lines the script should look like on screen; the report says whether the drawn
//             pixels equal those lines drawn directly with TextOutW in the same font
//   --unload  free the patch at the end and check that every hook is gone
//   --log     listen as a debug-output monitor from before the patch is loaded until the end, and write what this
//             process sends to OutputDebugString (the patch's log) to FILE in UTF-8
// The current directory is the game folder: data files are opened by relative paths, as the game does.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "import_slots.h"
#include "text/gdi_functions.h"

namespace {

// The game's window title and font face, in Shift-JIS: "クイルミア　体験版" and "ＭＳ ゴシック".
const char GameTitle[] = "\x83\x4e\x83\x43\x83\x8b\x83\x7e\x83\x41\x81\x40\x91\xcc\x8c\xb1\x94\xc5";
const char GothicFace[] = "\x82\x6c\x82\x72\x20\x83\x53\x83\x56\x83\x62\x83\x4e";
const int FontHeight = -112;
const int LineHeight = 128;
const int CaptionHeight = 64;
const int ImageWidth = 1280;

// The data files the game reads, by the paths it uses.
const char* const DataFiles[] = {"data\\script.txt", "data\\config.ini", "Data/Readme.TXT"};

std::FILE* Report = nullptr;

std::string ToUtf8(const std::wstring& text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring FromCodePage(const std::string& text, UINT codePage) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string Hex(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

void Say(const char* key, const std::string& value) {
    if (Report) std::fprintf(Report, "%s=%s\n", key, value.c_str());
}
void Say(const char* key, const std::wstring& value) { Say(key, ToUtf8(value)); }
void Say(const char* key, long long value) { Say(key, std::to_string(value)); }

// ----- what the patch may change: function bytes and this program's import slots -----

struct WatchedFunction {
    const wchar_t* module;
    const char* name;
    uint8_t bytes[8];
};
WatchedFunction Watched[] = {
    {L"kernel32.dll", "CreateFileA", {}}, {L"kernel32.dll", "SetFilePointer", {}}, {L"kernel32.dll", "ReadFile", {}},
    {L"kernel32.dll", "CloseHandle", {}}, {L"user32.dll", "SetWindowTextA", {}},  {L"user32.dll", "CreateWindowExA", {}},
};

// The functions whose imports the patch hooks, in the order it hooks them, for whoever checks its log.
std::string GdiHookingOrderNames() {
    std::string names;
    for (std::size_t i : GdiHookingOrder) {
        if (!names.empty()) names += ',';
        names += GdiFunctions[i].name;
    }
    return names;
}

void* FunctionAddress(const wchar_t* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(module), name));
}

// This program's gdi32 import entries, in the order of GdiFunctions (null where it does not import one). They are
// found before the patch is loaded: an entry without a lookup table is known only by the address it is bound to,
// which a hook changes.
void** GdiSlots[GdiFunctionCount] = {};

void RecordWhatThePatchMayChange() {
    for (auto& f : Watched) std::memcpy(f.bytes, FunctionAddress(f.module, f.name), sizeof f.bytes);
    for (std::size_t i = 0; i < GdiFunctionCount; ++i) GdiSlots[i] = GdiImportSlot(GdiFunctions[i].name);
}

// After the patch is gone: every function starts with its own bytes again and every import slot leads to gdi32.
void CheckEverythingRestored() {
    int changedFunctions = 0, changedSlots = 0;
    for (auto& f : Watched) {
        if (std::memcmp(f.bytes, FunctionAddress(f.module, f.name), sizeof f.bytes) != 0) {
            ++changedFunctions;
            Say("unload.changed_function", std::string(f.name));
        }
    }
    for (std::size_t i = 0; i < GdiFunctionCount; ++i) {
        if (GdiSlots[i] && *GdiSlots[i] != GdiExport(GdiFunctions[i].name)) {
            ++changedSlots;
            Say("unload.changed_import", std::string(GdiFunctions[i].name));
        }
    }
    Say("unload.functions_restored", changedFunctions == 0 ? "yes" : "no");
    Say("unload.imports_restored", changedSlots == 0 ? "yes" : "no");
}

// The patch hooks the gdi32 imports on a thread of its own; a game shows its splash screen meanwhile. Wait until
// the last import it hooks has changed, or give up after a while.
void WaitForImportHooks() {
    void** slot = GdiSlots[GdiHookingOrder.back()];
    void* original = GdiExport(LastHookedGdiFunction);
    DWORD start = GetTickCount();
    while (slot && *slot == original && GetTickCount() - start < 20000) Sleep(10);
    Say("patch.imports_hooked", slot && *slot != original ? "yes" : "no");
}

// ----- debug output: the patch's log -----

// A debug-output monitor, as DebugView is one: OutputDebugString in any process waits for DBWIN_BUFFER_READY,
// writes its process id and its text (in the ANSI code page) into the shared DBWIN_BUFFER, and signals
// DBWIN_DATA_READY. The monitor keeps the lines of this process and hands the buffer back.
struct DebugOutputMonitor {
    HANDLE mapping = nullptr;
    HANDLE bufferReady = nullptr;
    HANDLE dataReady = nullptr;
    HANDLE stop = nullptr;
    HANDLE thread = nullptr;
    const char* buffer = nullptr;
    std::FILE* out = nullptr;
};
DebugOutputMonitor Monitor;
constexpr DWORD DebugBufferSize = 4096;

DWORD WINAPI MonitorDebugOutput(LPVOID) {
    // Data that is ready comes before the stop: a wait on several objects reports the first one signalled.
    const HANDLE events[] = {Monitor.dataReady, Monitor.stop};
    for (;;) {
        SetEvent(Monitor.bufferReady);
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) return 0;
        DWORD processId = 0;
        std::memcpy(&processId, Monitor.buffer, sizeof processId);
        if (processId != GetCurrentProcessId()) continue;
        const char* text = Monitor.buffer + sizeof processId;
        const std::string ansi(text, strnlen(text, DebugBufferSize - sizeof processId));
        const std::string line = ToUtf8(FromCodePage(ansi, CP_ACP));
        std::fwrite(line.data(), 1, line.size(), Monitor.out);
    }
}

// Another monitor may be listening (another game under test); its buffer would take this process's lines, so
// wait a while for it to go.
HANDLE CreateOwnDebugBuffer() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        HANDLE mapping =
            CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, DebugBufferSize, L"DBWIN_BUFFER");
        if (!mapping || GetLastError() != ERROR_ALREADY_EXISTS) return mapping;
        CloseHandle(mapping);
        Sleep(50);
    }
    return nullptr;
}

bool StartDebugOutputMonitor(const wchar_t* path) {
    Monitor.out = _wfopen(path, L"wb");
    Monitor.mapping = CreateOwnDebugBuffer();
    Monitor.bufferReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
    Monitor.dataReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
    Monitor.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (Monitor.mapping)
        Monitor.buffer = static_cast<const char*>(MapViewOfFile(Monitor.mapping, FILE_MAP_READ, 0, 0, 0));
    if (Monitor.out && Monitor.buffer && Monitor.bufferReady && Monitor.dataReady && Monitor.stop)
        Monitor.thread = CreateThread(nullptr, 0, MonitorDebugOutput, nullptr, 0, nullptr);
    return Monitor.thread != nullptr;
}

// Takes what is still in the buffer, then closes everything.
void StopDebugOutputMonitor() {
    if (Monitor.thread) {
        SetEvent(Monitor.stop);
        WaitForSingleObject(Monitor.thread, INFINITE);
        CloseHandle(Monitor.thread);
    }
    if (Monitor.buffer) UnmapViewOfFile(Monitor.buffer);
    for (HANDLE handle : {Monitor.mapping, Monitor.bufferReady, Monitor.dataReady, Monitor.stop})
        if (handle) CloseHandle(handle);
    if (Monitor.out) std::fclose(Monitor.out);
    Monitor = {};
}

// ----- window -----

int SetTextMessages = 0;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_SETTEXT) ++SetTextMessages;
    return DefWindowProcA(window, message, wParam, lParam);
}

// The text the title bar shows. GetWindowTextW would ask the game's ANSI window procedure, which hands the
// text back through the ANSI code page and loses what that code page cannot hold.
std::wstring WindowTitle(HWND window) {
    wchar_t buffer[256] = {};
    InternalGetWindowText(window, buffer, 256);
    return buffer;
}

HWND CreateGameWindow() {
    WNDCLASSEXA windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = "QuillmereStandIn";
    RegisterClassExA(&windowClass);
    HWND window = CreateWindowExA(0, "QuillmereStandIn", GameTitle, WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    Say("window.created", window ? "yes" : "no");
    Say("title.after_create", WindowTitle(window));
    SetTextMessages = 0;
    BOOL set = SetWindowTextA(window, GameTitle);
    Say("title.set_result", set ? 1 : 0);
    Say("title.after_set", WindowTitle(window));
    Say("title.wm_settext_seen", SetTextMessages);
    return window;
}

// ----- data files -----

// Reads a file the way the game does: size by a seek to the end, back to the start, then chunks of 4 KiB.
bool ReadGameFile(const char* path, std::string& contents) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD size = SetFilePointer(file, 0, nullptr, FILE_END);
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    contents.clear();
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) contents.append(chunk, got);
    CloseHandle(file);
    return size == contents.size();
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string ReadDataFiles(const char* prefix) {
    std::string script;
    for (const char* path : DataFiles) {
        std::string contents;
        bool ok = ReadGameFile(path, contents);
        std::string key = std::string(prefix) + path;
        Say(key.c_str(), ok ? Hex(contents.data(), contents.size()) : std::string("unreadable"));
        if (std::strcmp(path, DataFiles[0]) == 0) script = contents;
    }
    return script;
}

// ----- drawing -----

struct Canvas {
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ oldBitmap = nullptr;
    uint8_t* pixels = nullptr;
    int width = 0, height = 0;
};

Canvas MakeCanvas(int width, int height) {
    Canvas c;
    c.width = width;
    c.height = height;
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    c.dc = CreateCompatibleDC(nullptr);
    c.bitmap = CreateDIBSection(c.dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    c.pixels = static_cast<uint8_t*>(bits);
    c.oldBitmap = SelectObject(c.dc, c.bitmap);
    RECT all = {0, 0, width, height};
    FillRect(c.dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    return c;
}

void FreeCanvas(Canvas& c) {
    SelectObject(c.dc, c.oldBitmap);
    DeleteObject(c.bitmap);
    DeleteDC(c.dc);
}

// Draws wide text. The variant built without a TextOutW import draws it with ExtTextOutW instead.
void DrawWide(HDC dc, int x, int y, const std::wstring& text) {
#ifdef STAND_IN_NO_TEXTOUTW
    ExtTextOutW(dc, x, y, 0, nullptr, text.c_str(), static_cast<UINT>(text.size()), nullptr);
#else
    TextOutW(dc, x, y, text.c_str(), static_cast<int>(text.size()));
#endif
}

size_t RowBytes(const Canvas& c) { return (static_cast<size_t>(c.width) * 3 + 3) & ~static_cast<size_t>(3); }

bool SameRows(const Canvas& a, const Canvas& b, int top, int bottom) {
    GdiFlush();
    size_t row = RowBytes(a);
    return std::memcmp(a.pixels + row * static_cast<size_t>(top), b.pixels + row * static_cast<size_t>(top),
                       row * static_cast<size_t>(bottom - top)) == 0;
}

bool SaveBitmap(const Canvas& c, const wchar_t* path) {
    GdiFlush();
    size_t row = RowBytes(c);
    BITMAPFILEHEADER file = {};
    BITMAPINFOHEADER info = {};
    info.biSize = sizeof info;
    info.biWidth = c.width;
    info.biHeight = -c.height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = static_cast<DWORD>(file.bfOffBits + row * static_cast<size_t>(c.height));
    std::FILE* out = _wfopen(path, L"wb");
    if (!out) return false;
    std::fwrite(&file, sizeof file, 1, out);
    std::fwrite(&info, sizeof info, 1, out);
    std::fwrite(c.pixels, row, static_cast<size_t>(c.height), out);
    return std::fclose(out) == 0;
}

// The small font of the speaker's name plate; the game asks for it by a LOGFONTA.
void CreateNamePlateFont() {
    LOGFONTA plate = {};
    plate.lfHeight = -24;
    plate.lfWeight = FW_BOLD;
    plate.lfCharSet = SHIFTJIS_CHARSET;
    std::memcpy(plate.lfFaceName, GothicFace, sizeof GothicFace);
    HFONT font = CreateFontIndirectA(&plate);
    Say("nameplate.created", font ? "yes" : "no");
    if (font) DeleteObject(font);
}

HFONT CreateGameFont() {
    HFONT font = CreateFontA(FontHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, SHIFTJIS_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, FIXED_PITCH | FF_MODERN, GothicFace);
    LOGFONTW made = {};
    if (font && GetObjectW(font, sizeof made, &made)) {
        Say("font.face", std::wstring(made.lfFaceName));
        Say("font.height", made.lfHeight);
        Say("font.width", made.lfWidth);
        Say("font.weight", made.lfWeight);
        Say("font.charset", made.lfCharSet);
        Say("font.italic", made.lfItalic);
    } else {
        Say("font.face", std::string("none"));
    }
    return font;
}

// The small print under the script, asked for by face name in UTF-16.
void DrawFooter(const Canvas& c) {
    HFONT font = CreateFontW(-14, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH, L"WenQuanYi Micro Hei");
    HGDIOBJ old = SelectObject(c.dc, font);
    SetTextColor(c.dc, RGB(128, 128, 128));
    DrawWide(c.dc, 16, c.height - 18, L"stand-in game");
    SetTextColor(c.dc, RGB(0, 0, 0));
    SelectObject(c.dc, old);
    DeleteObject(font);
}

// The title bar: the window's own text, in a face that has CJK glyphs.
void DrawCaption(const Canvas& c, HWND window) {
    RECT bar = {0, 0, c.width, CaptionHeight};
    HBRUSH brush = CreateSolidBrush(RGB(40, 60, 110));
    FillRect(c.dc, &bar, brush);
    DeleteObject(brush);
    LOGFONTW captionFont = {};
    captionFont.lfHeight = -36;
    captionFont.lfWeight = FW_BOLD;
    captionFont.lfCharSet = DEFAULT_CHARSET;
    captionFont.lfQuality = ANTIALIASED_QUALITY;
    lstrcpyW(captionFont.lfFaceName, L"WenQuanYi Micro Hei");
    HFONT font = CreateFontIndirectW(&captionFont);
    HGDIOBJ old = SelectObject(c.dc, font);
    SetBkMode(c.dc, TRANSPARENT);
    SetTextColor(c.dc, RGB(255, 255, 255));
    std::wstring title = WindowTitle(window);
    DrawWide(c.dc, 16, 12, title);
    SelectObject(c.dc, old);
    DeleteObject(font);
    SetTextColor(c.dc, RGB(0, 0, 0));
}

// The script, as the game draws it: line by line with TextOutA, the last line with ExtTextOutA and its spacing.
void DrawScript(const Canvas& c, HFONT font, const std::vector<std::string>& lines) {
    HGDIOBJ old = SelectObject(c.dc, font);
    SetBkMode(c.dc, TRANSPARENT);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        int y = CaptionHeight + 8 + static_cast<int>(i) * LineHeight;
        BOOL drawn;
        if (i + 1 < lines.size()) {
            drawn = TextOutA(c.dc, 16, y, line.data(), static_cast<int>(line.size()));
        } else {
            // Fixed advance per byte: a double-byte character advances twice as far as a single byte.
            std::vector<INT> dx(line.size(), -FontHeight / 2);
            drawn = ExtTextOutA(c.dc, 16, y, 0, nullptr, line.data(), static_cast<UINT>(line.size()), dx.data());
        }
        std::string key = "draw.line" + std::to_string(i);
        Say(key.c_str(), drawn ? "ok" : "failed");
    }
    SelectObject(c.dc, old);
}

// The same lines as they should appear, drawn directly with the wide functions in the same font.
void DrawExpected(const Canvas& c, HFONT font, const std::vector<std::wstring>& lines) {
    HGDIOBJ old = SelectObject(c.dc, font);
    SetBkMode(c.dc, TRANSPARENT);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::wstring& line = lines[i];
        int y = CaptionHeight + 8 + static_cast<int>(i) * LineHeight;
        if (i + 1 < lines.size()) {
            DrawWide(c.dc, 16, y, line);
        } else {
            // A unit that stood for a double-byte character advances as far as its two bytes did.
            std::vector<INT> dx;
            for (wchar_t unit : line) dx.push_back(unit < 0x80 ? -FontHeight / 2 : -FontHeight);
            ExtTextOutW(c.dc, 16, y, 0, nullptr, line.c_str(), static_cast<UINT>(line.size()), dx.data());
        }
    }
    SelectObject(c.dc, old);
}

// Glyph outlines: the first character of the script, as the game asks for it (a Shift-JIS code in uChar).
void AskGlyph(HDC dc, HFONT font, const std::string& line, const wchar_t expected) {
    if (line.empty()) return;
    HGDIOBJ old = SelectObject(dc, font);
    MAT2 identity = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};
    GLYPHMETRICS viaAnsi = {}, viaWide = {};
    auto lead = static_cast<uint8_t>(line[0]);
    UINT code = IsDBCSLeadByteEx(932, lead) ? (lead << 8) | static_cast<uint8_t>(line[1]) : lead;
    DWORD size = GetGlyphOutlineA(dc, code, GGO_BITMAP, &viaAnsi, 0, nullptr, &identity);
    std::vector<uint8_t> a(size == GDI_ERROR ? 0 : size), w;
    if (!a.empty()) GetGlyphOutlineA(dc, code, GGO_BITMAP, &viaAnsi, size, a.data(), &identity);
    Say("glyph.result", size == GDI_ERROR ? std::string("error") : std::string("ok"));
    if (expected) {
        DWORD wsize = GetGlyphOutlineW(dc, expected, GGO_BITMAP, &viaWide, 0, nullptr, &identity);
        w.resize(wsize == GDI_ERROR ? 0 : wsize);
        if (!w.empty()) GetGlyphOutlineW(dc, expected, GGO_BITMAP, &viaWide, wsize, w.data(), &identity);
        Say("glyph.matches_expected", a == w && std::memcmp(&viaAnsi, &viaWide, sizeof viaAnsi) == 0 ? "yes" : "no");
    }
    SelectObject(dc, old);
}

std::vector<std::wstring> ReadExpected(const wchar_t* path) {
    std::vector<std::wstring> lines;
    std::FILE* in = _wfopen(path, L"rb");
    if (!in) return lines;
    std::string text;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, got);
    std::fclose(in);
    for (const std::string& line : SplitLines(text)) lines.push_back(FromCodePage(line, CP_UTF8));
    return lines;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const wchar_t* patch = nullptr;
    const wchar_t* reportPath = nullptr;
    const wchar_t* imagePath = nullptr;
    const wchar_t* expectPath = nullptr;
    const wchar_t* logPath = nullptr;
    bool unload = false;
    for (int i = 1; i < argc; ++i) {
        std::wstring arg = argv[i];
        if (arg == L"--patch" && i + 1 < argc) patch = argv[++i];
        else if (arg == L"--report" && i + 1 < argc) reportPath = argv[++i];
        else if (arg == L"--image" && i + 1 < argc) imagePath = argv[++i];
        else if (arg == L"--expect" && i + 1 < argc) expectPath = argv[++i];
        else if (arg == L"--log" && i + 1 < argc) logPath = argv[++i];
        else if (arg == L"--unload") unload = true;
        else {
            std::fwprintf(stderr, L"unknown argument: %ls\n", argv[i]);
            return 2;
        }
    }
    if (reportPath) Report = _wfopen(reportPath, L"wb");
    Say("acp", static_cast<long long>(GetACP()));
    Say("gdi.hooking_order", GdiHookingOrderNames());
    // The patch looks for a monitor when it first logs: the monitor is there before the patch is loaded.
    if (logPath) Say("log.monitor", StartDebugOutputMonitor(logPath) ? "listening" : "failed");

    RecordWhatThePatchMayChange();
    Say("imports.gdi32_lookup_table", GdiImportsHaveLookupTables() ? "yes" : "no");
    Say("imports.gdi32_found", static_cast<long long>(std::count_if(std::begin(GdiSlots), std::end(GdiSlots),
                                                                    [](void** slot) { return slot != nullptr; })));
    HMODULE patchModule = nullptr;
    if (patch) {
        patchModule = LoadLibraryW(patch);
        Say("patch.loaded", patchModule ? "yes" : "no");
        if (patchModule) WaitForImportHooks();
    }

    HWND window = CreateGameWindow();
    std::string script = ReadDataFiles("file.");
    std::vector<std::string> lines = SplitLines(script);
    Say("script.lines", static_cast<long long>(lines.size()));
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string key = "script.line" + std::to_string(i);
        Say(key.c_str(), FromCodePage(lines[i], 932));
    }

    CreateNamePlateFont();
    HFONT font = CreateGameFont();
    int height = CaptionHeight + 24 + LineHeight * static_cast<int>(lines.empty() ? 1 : lines.size());
    Canvas canvas = MakeCanvas(ImageWidth, height);
    DrawScript(canvas, font, lines);

    std::vector<std::wstring> expected = expectPath ? ReadExpected(expectPath) : std::vector<std::wstring>{};
    if (expectPath) {
        Canvas reference = MakeCanvas(ImageWidth, height);
        DrawExpected(reference, font, expected);
        Say("draw.matches_expected", SameRows(canvas, reference, CaptionHeight, height) ? "yes" : "no");
        FreeCanvas(reference);
    }
    if (!lines.empty()) AskGlyph(canvas.dc, font, lines[0], expected.empty() || expected[0].empty() ? 0 : expected[0][0]);

    DrawCaption(canvas, window);
    DrawFooter(canvas);
    if (imagePath) Say("image.saved", SaveBitmap(canvas, imagePath) ? "yes" : "no");
    FreeCanvas(canvas);
    DeleteObject(font);

    if (patchModule && unload) {
        wchar_t patchPath[MAX_PATH] = {};
        GetModuleFileNameW(patchModule, patchPath, MAX_PATH);
        Say("unload.freed", FreeLibrary(patchModule) ? "yes" : "no");
        // The patch's start-up thread holds a reference of its own until it ends: the patch may go a moment later.
        DWORD start = GetTickCount();
        while (GetModuleHandleW(patchPath) && GetTickCount() - start < 10000) Sleep(5);
        Say("unload.gone", GetModuleHandleW(patchPath) ? "no" : "yes");
        CheckEverythingRestored();
        // The game goes on: its files come from disk again and its window and drawing still work.
        ReadDataFiles("after_unload.file.");
        SetWindowTextA(window, GameTitle);
        Say("after_unload.title", WindowTitle(window));
    }
    DestroyWindow(window);
    if (logPath) StopDebugOutputMonitor();
    Say("exit", std::string("clean"));
    if (Report) std::fclose(Report);
    return 0;
}
