#include "text/char_map.h"

#include "runtime/base/init_order.h"
#include "runtime/base/log.h"
#include "text/char_table.h"

VORNIDE_INIT(PlaceCharMap) std::unordered_map<wchar_t, wchar_t> CharMap;

std::size_t FillCharMap() {
    CharMap.reserve(CharPairs.size());
    for (const CharPair& pair : CharPairs) {
        CharMap[static_cast<wchar_t>(pair.source)] = static_cast<wchar_t>(pair.drawn);
    }
    return CharMap.size();
}

void RemapString(std::wstring& text) {
    if (CharMap.empty() || text.empty()) {
        return;
    }
    // The text as it came is kept only when the line will be written, and only once a unit changes.
    std::wstring original;
    bool replaced = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto found = CharMap.find(text[i]);
        if (found == CharMap.end()) {
            continue;
        }
        if (!replaced) {
            replaced = true;
            if (LogEnabled()) {
                try {
                    original = text;
                } catch (...) {
                    // Without memory for the copy the line shows the remapped text alone.
                }
            }
        }
        text[i] = found->second;
    }
    if (replaced) {
        Log(L"    -> Mapped \"{}\" to \"{}\"", original, text);
    }
}

bool RemapChar(wchar_t& unit) {
    const auto found = CharMap.find(unit);
    if (found == CharMap.end()) {
        return false;
    }
    unit = found->second;
    return true;
}
