/*
 * Matches relative paths against rule patterns, turns the rules into a file's storage and preload
 * options, and turns those into the method byte. ResolveEntryOptions runs every rule through
 * MatchesPattern in order. Each option keeps the value of the last matching rule that sets it, so
 * a rule that leaves an option unset never resets it. MethodFor needs a definite storage, so Auto
 * must be settled before it is called.
 */
#include "file_rules.h"

#include "package/crypto.h"
#include "path_text.h"
#include "writer_common.h"

#include <algorithm>

bool MatchesPattern(std::string_view patternText, std::string_view pathText) {
    // By characters, not bytes: '?' stands for "説" as for "a".
    const std::u32string pattern = CharsOf(patternText);
    const std::u32string path = CharsOf(pathText);
    const auto lower = [](char32_t c) { return c < 0x80 ? static_cast<char32_t>(LowerAscii(static_cast<char>(c))) : c; };
    // A pattern written the Windows way: no path holds a backslash, so it can only mean a separator.
    const auto separated = [&](char32_t c) { return c == U'\\' ? U'/' : lower(c); };
    // Greedy matching with one backtrack point for the last '*'.
    std::size_t p = 0, s = 0, starP = std::u32string::npos, starS = 0;
    while (s < path.size()) {
        if (p < pattern.size() && pattern[p] == U'*') {
            starP = p++;
            starS = s;
        } else if (p < pattern.size() && (pattern[p] == U'?' || separated(pattern[p]) == lower(path[s]))) {
            ++p;
            ++s;
        } else if (starP != std::u32string::npos) {
            p = starP + 1;
            s = ++starS;
        } else {
            return false;
        }
    }
    // Once the path is used up, only trailing stars may remain, so an empty path matches only ""
    // or a run of '*'.
    while (p < pattern.size() && pattern[p] == U'*') {
        ++p;
    }
    return p == pattern.size();
}

std::string PatternOf(std::string_view relativePath) {
    std::string pattern(relativePath);
    std::replace(pattern.begin(), pattern.end(), '=', '?');
    return pattern;
}

EntryOptions ResolveEntryOptions(const std::vector<FileRule>& rules, std::string_view relativePath) {
    EntryOptions resolved;
    for (const FileRule& rule : rules) {
        if (!MatchesPattern(rule.pattern, relativePath)) {
            continue;
        }
        if (rule.storage) {
            resolved.storage = *rule.storage;
        }
        if (rule.preload) {
            resolved.preload = *rule.preload;
        }
    }
    return resolved;
}

std::uint8_t MethodFor(Storage storage, bool preload) {
    switch (storage) {
        case Storage::Store:
            if (preload) {
                throw PackageWriterError("a file stored plain cannot be preloaded (compress or encrypt it)");
            }
            return 0;
        case Storage::Compress:
            return preload ? 3 : 2;
        case Storage::Encrypt:
            return preload ? 6 : 5;
        case Storage::Both:
            return preload ? 4 : 7;
        case Storage::Auto:
            break;
    }
    throw std::logic_error("MethodFor needs a definite storage");
}
