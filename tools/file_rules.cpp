#include "file_rules.h"

#include "package/crypto.h"
#include "writer_common.h"

bool MatchesPattern(std::string_view pattern, std::string_view path) {
    // A pattern written the Windows way: no path holds a backslash, so it can only mean a separator.
    const auto separated = [](char c) { return c == '\\' ? '/' : LowerAscii(c); };
    // Greedy matching with one backtrack point for the last '*'.
    std::size_t p = 0, s = 0, starP = std::string_view::npos, starS = 0;
    while (s < path.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starS = s;
        } else if (p < pattern.size() && (pattern[p] == '?' || separated(pattern[p]) == LowerAscii(path[s]))) {
            ++p;
            ++s;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            s = ++starS;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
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
