// vornide-pack: writes and lists the packages that Vornide.dll reads.
#include "package_writer.h"

#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char* Usage =
    "usage:\n"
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
    "PATTERN matches the relative path with '/' separators: '*' any run, '?' one character, letter\n"
    "case ignored; later options override earlier ones.\n"
    "list prints the package's entries and manifest paths; --check also decodes every entry.\n";

struct UsageError {
    std::string message;
};

std::optional<Storage> ParseStorage(const std::string& name) {
    if (name == "auto") return Storage::Auto;
    if (name == "store") return Storage::Store;
    if (name == "compress") return Storage::Compress;
    if (name == "encrypt") return Storage::Encrypt;
    if (name == "both") return Storage::Both;
    return std::nullopt;
}

int Pack(const std::vector<std::string>& args) {
    std::string library, input, output;
    WriterOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (i + 1 >= args.size()) {
            throw UsageError{"option '" + option + "' needs a value"};
        }
        const std::string& value = args[++i];
        if (option == "--library") {
            library = value;
        } else if (option == "--input") {
            input = value;
        } else if (option == "--output") {
            output = value;
        } else if (option == "--level") {
            try {
                std::size_t used = 0;
                options.zstdLevel = std::stoi(value, &used);
                if (used != value.size()) throw std::invalid_argument(value);
            } catch (const std::exception&) {
                throw UsageError{"--level needs a number, not '" + value + "'"};
            }
        } else if (option == "--method") {
            const std::size_t equals = value.rfind('=');
            const auto storage = equals == std::string::npos ? std::nullopt : ParseStorage(value.substr(equals + 1));
            if (!storage) {
                throw UsageError{"--method needs PATTERN=auto|store|compress|encrypt|both, not '" + value + "'"};
            }
            options.rules.push_back({value.substr(0, equals), storage, std::nullopt});
        } else if (option == "--preload" || option == "--no-preload") {
            options.rules.push_back({value, std::nullopt, option == "--preload"});
        } else {
            throw UsageError{"unknown option '" + option + "'"};
        }
    }
    if (library.empty() || input.empty() || output.empty()) {
        throw UsageError{"pack needs --library, --input and --output"};
    }
    const WriteSummary summary = WritePackage(library, input, output, options);
    std::cout << "wrote " << output << ": " << summary.files << " files, " << summary.packageBytes << " bytes\n";
    return EXIT_SUCCESS;
}

int List(const std::vector<std::string>& args) {
    std::string library, package;
    bool check = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--check") {
            check = true;
        } else if (args[i] == "--library" && i + 1 < args.size()) {
            library = args[++i];
        } else if (package.empty() && !args[i].starts_with("--")) {
            package = args[i];
        } else {
            throw UsageError{"unexpected argument '" + args[i] + "'"};
        }
    }
    if (library.empty() || package.empty()) {
        throw UsageError{"list needs --library and a package"};
    }
    return ListPackage(library, package, check, std::cout) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
    const std::string command = argc >= 2 ? argv[1] : "";
    try {
        if (command == "pack") {
            return Pack(args);
        }
        if (command == "list") {
            return List(args);
        }
        if (command == "--help" || command == "-h") {
            std::cout << Usage;
            return EXIT_SUCCESS;
        }
        throw UsageError{command.empty() ? "no command given" : "unknown command '" + command + "'"};
    } catch (const UsageError& error) {
        std::cerr << "vornide-pack: " << error.message << "\n\n" << Usage;
        return 2;
    } catch (const PackageWriterError& error) {
        std::cerr << "vornide-pack: error: " << error.what() << '\n';
    } catch (const std::bad_alloc&) {
        std::cerr << "vornide-pack: error: out of memory\n";
    } catch (const std::exception& error) {
        std::cerr << "vornide-pack: error: " << error.what() << '\n';
    }
    return EXIT_FAILURE;
}
