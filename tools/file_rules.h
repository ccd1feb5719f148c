#pragma once
// Rules by path pattern for how each file is stored and whether it is preloaded.
//     std::vector<FileRule> rules = {{"*.ogg", Storage::Encrypt, {}}, {"script/*", {}, true}};
//     EntryOptions options = ResolveEntryOptions(rules, "script/a.txt");  // last matching rule wins
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How a file is stored. Auto: encrypted, and compressed too when that makes it smaller.
enum class Storage { Auto, Store, Compress, Encrypt, Both };

// Applies to the files whose relative path ("/" separators) matches the pattern: '*' matches any run
// of characters ('/' included), '?' one character; ASCII letters match either case, and '\\' in the
// pattern matches '/'.
struct FileRule {
    std::string pattern;
    std::optional<Storage> storage;
    std::optional<bool> preload;
};

struct EntryOptions {
    Storage storage = Storage::Auto;
    bool preload = false;
};

bool MatchesPattern(std::string_view pattern, std::string_view path);
// A pattern for the file at this path, as --method takes it: '?' stands for an '=', which would end
// the pattern.
std::string PatternOf(std::string_view relativePath);
// What the rules, in order (a later match overrides an earlier one), give the file at this path.
EntryOptions ResolveEntryOptions(const std::vector<FileRule>& rules, std::string_view relativePath);
// The method byte for a storage and the preload flag (not for Auto). Plain files cannot be preloaded.
std::uint8_t MethodFor(Storage storage, bool preload);
