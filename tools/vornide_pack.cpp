// vornide-pack: writes and lists the packages that Vornide.dll reads. Arguments are UTF-8 text (on
// Windows taken from the wide command line), and so are its messages.
#include "library_limits.h"
#include "package_listing.h"
#include "package_writer.h"
#include "path_text.h"
#include "tool_system.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Built at each call because the memory figure comes from MibText, rounded down as a limit on what
// can be had. The same text follows every usage error.
std::string Usage() {
    return "usage:\n"
           "  vornide-pack pack --library DLL --input FOLDER --output PACKAGE [options]\n"
           "  vornide-pack list --library DLL [--check] PACKAGE\n"
           "\n"
           "pack writes one entry per file under FOLDER, keyed by its relative path, and the manifest.\n"
           "The package opens only with the very DLL file given (its digest is the key).\n"
           "  --level N              zstd level, 1 to 22 (default 19)\n"
           "  --method PATTERN=HOW   how matching files are stored: auto (default: encrypted, compressed\n"
           "                         when smaller), store, compress, encrypt, both\n"
           "  --preload PATTERN      read matching files into memory when the game starts\n"
           "  --no-preload PATTERN   undo an earlier --preload for matching files\n"
           "PATTERN matches the relative path with '/' (or '\\') separators: '*' any run, '?' one\n"
           "character, letter case ignored; a pattern that matches no file is warned of. Later options\n"
           "override earlier ones (--method, --preload and --no-preload may be given many times, every\n"
           "other option once).\n"
           "list prints the package's entries and manifest paths; --check also checks every entry's bytes\n"
           "and marks those that are damaged and those too large for the library to open in the game.\n"
           "What it can check depends on how an entry is stored: encrypted ones are authenticated,\n"
           "compressed ones carry a checksum, plain ones nothing (marked NOT CHECKABLE, not ok).\n"
           "The library keeps every entry it decoded in memory until the game exits, and preloaded\n"
           "entries' stored bytes from its start: pack warns of, and --check marks MAY NOT OPEN, what needs\n"
           "more at once than a game that is not large-address-aware can count on (" +
           MibText(UnawareGameMemory, Rounding::Down) + " measured).\n"
           "  --help                 this text\n";
}

// Thrown for anything wrong with the command line. Run catches it, prints its message and then the
// usage, and exits with 2 rather than EXIT_FAILURE.
struct UsageError {
    std::string message;
};

// Only these exact lower-case names count. Anything else, empty text included, gives nullopt so
// that the caller can quote the whole --method value.
std::optional<Storage> ParseStorage(const std::string& name) {
    if (name == "auto") return Storage::Auto;
    if (name == "store") return Storage::Store;
    if (name == "compress") return Storage::Compress;
    if (name == "encrypt") return Storage::Encrypt;
    if (name == "both") return Storage::Both;
    return std::nullopt;
}

// A leading '-' marks an option that this command does not know. Anything else is a value with no
// place, such as a second package given to list.
[[noreturn]] void RefuseArgument(const std::string& argument) {
    throw UsageError{argument.starts_with("-") ? "unknown option '" + argument + "'"
                                               : "unexpected argument '" + argument + "'"};
}

// The value after the option at args[at]; an option name or nothing there means it was left out.
const std::string& ValueOf(const std::vector<std::string>& args, std::size_t at) {
    // An empty next argument, or one starting with "--", counts as left out. So "--output --level
    // 3" is refused for --output instead of taking "--level" as the path. A value starting with a
    // single '-' is accepted.
    if (at + 1 >= args.size() || args[at + 1].empty() || args[at + 1].starts_with("--")) {
        throw UsageError{"option '" + args[at] + "' needs a value"};
    }
    return args[at + 1];
}

// Options that take one value and may be given once.
class SingleOptions {
public:
    // Each name starts as an empty optional, so the map's keys are exactly the options this
    // command accepts, and at() on any other name throws.
    explicit SingleOptions(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            values_[name];
        }
    }

    // Takes args[at] and its value if it is one of these options; false if it is not.
    bool Take(const std::vector<std::string>& args, std::size_t& at) {
        const auto found = values_.find(args[at]);
        if (found == values_.end()) {
            return false;
        }
        // A value already set means an earlier occurrence filled it.
        if (found->second) {
            throw UsageError{"option '" + args[at] + "' given twice"};
        }
        found->second = ValueOf(args, at);
        // Moves only onto the value; the caller's loop increment then steps past it.
        ++at;
        return true;
    }

    const std::optional<std::string>& operator[](const std::string& name) const { return values_.at(name); }

    // Refuses the command unless every one of the named options was given.
    void Require(const std::string& command, std::initializer_list<const char*> names) const {
        std::vector<std::string> missing;
        for (const char* name : names) {
            if (!values_.at(name)) {
                missing.emplace_back(name);
            }
        }
        if (missing.empty()) {
            return;
        }
        // Joins the names as "a", "a and b" or "a, b and c": for pack missing all three, "pack
        // needs --library, --input and --output".
        std::string list = missing.front();
        for (std::size_t i = 1; i < missing.size(); ++i) {
            list += (i + 1 == missing.size() ? " and " : ", ") + missing[i];
        }
        throw UsageError{command + " needs " + list};
    }

private:
    std::map<std::string, std::optional<std::string>> values_;
};

// Whether the command asks for the usage, wherever it stands.
bool AsksForHelp(const std::vector<std::string>& args) {
    // Checked before any parsing, so --help or -h anywhere after pack or list prints the usage
    // even beside options that would be refused.
    return std::any_of(args.begin(), args.end(), [](const std::string& arg) { return arg == "--help" || arg == "-h"; });
}

int Pack(const std::vector<std::string>& args) {
    SingleOptions single{"--library", "--input", "--output", "--level"};
    WriterOptions options;
    // Warnings go to stderr as they come and do not stop the pack.
    options.warn = [](const std::string& warning) { WriteText(stderr, "vornide-pack: warning: " + warning + "\n"); };
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (single.Take(args, i)) {
            continue;
        }
        const std::string& option = args[i];
        if (option == "--method") {
            // i++ passes the option's own index, then leaves i on the value, which the loop's ++i
            // steps past.
            const std::string& value = ValueOf(args, i++);
            // One '=' after a pattern: a second one leaves unclear where the pattern ends.
            const std::size_t equals = value.find('=');
            // "*.wav=store" gives equals 5, pattern "*.wav" and Store. "=store" (equals 0),
            // "a=b=store" and "*.wav" with no '=' are all refused.
            const auto storage = equals == 0 || equals == std::string::npos || value.find('=', equals + 1) != std::string::npos
                                     ? std::nullopt
                                     : ParseStorage(value.substr(equals + 1));
            if (!storage) {
                throw UsageError{"--method needs PATTERN=auto|store|compress|encrypt|both, not '" + value + "'"};
            }
            // Rules keep their command-line order, which is what lets a later --method, --preload
            // or --no-preload override an earlier one. A storage rule leaves preload unset.
            options.rules.push_back({value.substr(0, equals), storage, std::nullopt});
        } else if (option == "--preload" || option == "--no-preload") {
            // A preload rule leaves storage unset; its flag is true for --preload and false for
            // --no-preload.
            options.rules.push_back({ValueOf(args, i++), std::nullopt, option == "--preload"});
        } else {
            RefuseArgument(option);
        }
    }
    single.Require("pack", {"--library", "--input", "--output"});
    // Without --level, zstdLevel keeps whatever WriterOptions starts it with.
    if (const auto& level = single["--level"]) {
        try {
            std::size_t used = 0;
            // stoi stops at the first character that is not part of the number. Comparing used
            // with the length refuses trailing text such as "19x", and the catch turns stoi's
            // invalid_argument and out_of_range into the same usage error.
            options.zstdLevel = std::stoi(*level, &used);
            if (used != level->size()) throw std::invalid_argument(*level);
        } catch (const std::exception&) {
            throw UsageError{"--level needs a number, not '" + *level + "'"};
        }
        // The upper bound comes from MaxZstdLevel instead of a fixed number.
        if (options.zstdLevel < 1 || options.zstdLevel > MaxZstdLevel()) {
            throw UsageError{"--level must be a whole number from 1 to " + std::to_string(MaxZstdLevel()) + ", not '" +
                             *level + "'"};
        }
    }
    // Kept so that the summary line can name the package it wrote.
    const std::filesystem::path output = PathOfUtf8(*single["--output"]);
    // Reached only after every option is parsed and checked. Errors from writing are not
    // UsageError, so Run reports them without the usage text and returns EXIT_FAILURE.
    const WriteSummary summary =
        WritePackage(PathOfUtf8(*single["--library"]), PathOfUtf8(*single["--input"]), output, options);
    WriteText(stdout, "wrote " + Quoted(output) + ": " + std::to_string(summary.files) + " files, " +
                          std::to_string(summary.packageBytes) + " bytes\n");
    return EXIT_SUCCESS;
}

int List(const std::vector<std::string>& args) {
    SingleOptions single{"--library"};
    std::optional<std::string> package;
    bool check = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (single.Take(args, i)) {
            continue;
        }
        if (args[i] == "--check") {
            if (check) {
                throw UsageError{"option '--check' given twice"};
            }
            // A second --check is refused like any single option given twice.
            check = true;
        } else if (!package && !args[i].starts_with("-")) {
            package = args[i];
        } else {
            // Reached for unknown options and for any argument not starting with '-' once a
            // package has been taken.
            RefuseArgument(args[i]);
        }
    }
    single.Require("list", {"--library"});
    if (!package) {
        throw UsageError{"list needs a package"};
    }
    // The listing collects in a string stream and is printed in one write after ListPackage
    // returns. If ListPackage throws, none of it is printed.
    std::ostringstream listing;
    const std::size_t failures = ListPackage(PathOfUtf8(*single["--library"]), PathOfUtf8(*package), check, listing);
    WriteText(stdout, listing.str());
    // A nonzero count from ListPackage gives EXIT_FAILURE, after the whole listing has still been
    // printed.
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

int Run(const std::vector<std::string>& arguments) {
    // Set up first, before either command runs.
    RemoveTemporaryFilesOnInterrupt();
    const std::string command = arguments.empty() ? "" : arguments.front();
    // Drops the command word. With no arguments at all, both command and args are empty, and the
    // command falls through to "no command given".
    const std::vector<std::string> args(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
    try {
        // Help after pack or list is honored only for those commands. "foo --help" still ends in
        // the unknown-command error.
        if ((command == "pack" || command == "list") && AsksForHelp(args)) {
            WriteText(stdout, Usage());
            return EXIT_SUCCESS;
        }
        if (command == "pack") {
            return Pack(args);
        }
        if (command == "list") {
            return List(args);
        }
        // Only as the first argument does this apply; the command word itself is then --help or
        // -h.
        if (command == "--help" || command == "-h") {
            WriteText(stdout, Usage());
            return EXIT_SUCCESS;
        }
        throw UsageError{command.empty() ? "no command given" : "unknown command '" + command + "'"};
    } catch (const UsageError& error) {
        WriteText(stderr, "vornide-pack: " + error.message + "\n\n" + Usage());
        // Status 2 keeps a wrong command line apart from a failure while working, which returns
        // EXIT_FAILURE below.
        return 2;
    } catch (const std::bad_alloc&) {
        WriteText(stderr, "vornide-pack: error: out of memory\n");
    } catch (const std::exception& error) {
        WriteText(stderr, std::string("vornide-pack: error: ") + error.what() + '\n');
    }
    return EXIT_FAILURE;
}

}  // namespace

#ifdef _WIN32
// Built with -municode: the arguments as the wide command line holds them, whatever the code page.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        const std::optional<std::string> text = Utf8Of(std::filesystem::path(argv[i]));
        // A conversion that fails stops the tool with status 2 before Run, the same status a usage
        // error gives.
        if (!text) {
            WriteText(stderr, "vornide-pack: argument " + Quoted(std::filesystem::path(argv[i])) +
                                  " is not valid UTF-16 text\n");
            return 2;
        }
        arguments.push_back(*text);
    }
    return Run(arguments);
}
#else
// Here the arguments pass through byte for byte; the usage says they are UTF-8 text.
int main(int argc, char** argv) { return Run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
