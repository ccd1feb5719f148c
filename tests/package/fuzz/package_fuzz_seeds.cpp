// Writes the fuzz target's seed corpus: small packages made by the writer, in the fuzz input form.
//   package_fuzz_seeds OUTPUT_FOLDER
#include "fuzz_input.h"

#include <botan/hex.h>

#include <iostream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> Text(std::string_view text) { return {text.begin(), text.end()}; }

// Runs of five equal letters cycle through 17 letters: i 0 to 4 give 'a', 5 to 9 give 'b', and i
// 85 is back at 'a'.
std::vector<std::uint8_t> Repeated(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>('a' + (i / 5) % 17);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: package_fuzz_seeds OUTPUT_FOLDER\n";
        return 2;
    }
    const fs::path output = argv[1];
    fs::create_directories(output);
    const fs::path scratch = fs::temp_directory_path() / ("vornide-seeds-" + Botan::hex_encode(RandomBytes(6)));
    fs::create_directories(scratch);
    const auto secret = MasterSecretOf(WriteFuzzLibrary(scratch));
    fs::remove_all(scratch);
    const Digest32 manifestKey = HashPathKey("internal/manifest");
    auto entry = [&](const std::string& path, const std::vector<std::uint8_t>& content, std::uint8_t method) {
        return EncodeEntry(HashPathKey(path), content, method, secret, 3);
    };
    auto manifest = [&](std::vector<std::pair<std::string, std::u16string>> records) {
        std::vector<ManifestRecord> list;
        for (auto& [path, text] : records) list.push_back({HashPathKey(path), text});
        return EncodeManifest(list, secret);
    };

    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds;
    // Each seed is stored unsealed: plaintext header, index and payloads with tag placeholders,
    // the form SealFuzzInput turns back into this layout's package.
    auto add = [&](const std::string& name, const TestLayout& layout) {
        seeds.emplace_back(name, UnsealedFuzzInput(layout, secret, manifestKey));
    };

    TestLayout methods;
    // Methods 0 to 7 and 200, each with its own size of 200 plus the method, and then a manifest
    // that has a non-ASCII path.
    for (int method : {0, 1, 2, 3, 4, 5, 6, 7, 200}) {
        AddEntry(methods, entry("m/" + std::to_string(method), Repeated(200u + method), static_cast<std::uint8_t>(method)));
    }
    AddEntry(methods, manifest({{"m/0", u"m/0"}, {"m/4", u"m/4"}, {"m/7", u"\u00E9\u4E2D"}}));
    add("methods", methods);

    // The same key twice in one index, and manifests with a repeated path (P) and a repeated key
    // (k1).
    TestLayout duplicates;
    AddEntry(duplicates, entry("a", Text("first"), 5));
    AddEntry(duplicates, entry("a", Text("second"), 0));
    AddEntry(duplicates, manifest({{"k1", u"P"}, {"k2", u"P"}}));
    AddEntry(duplicates, manifest({{"k1", u"P1"}, {"k3", u"Q"}}));
    add("duplicates", duplicates);

    add("empty", TestLayout());

    // An empty entry, an empty one that claims 100 decoded bytes, a 300-byte one that claims 299,
    // and an empty compressed one.
    TestLayout sizes;
    AddEntry(sizes, entry("empty", {}, 0));
    EncodedEntry claimed = entry("claimed", {}, 0);
    claimed.entry.decodedSize = 100;
    AddEntry(sizes, claimed);
    EncodedEntry wrong = entry("wrong", Repeated(300), 7);
    wrong.entry.decodedSize = 299;
    AddEntry(sizes, wrong);
    AddEntry(sizes, entry("compressed-empty", {}, 2));
    add("sizes", sizes);

    // A manifest plaintext cut 3 bytes short and stored under the manifest key with method 0,
    // which SealFuzzInput still reseals because it matches on the key; the index gets trailing
    // bytes too.
    TestLayout cut;
    std::vector<std::uint8_t> plain = ManifestPlaintext({{HashPathKey("x"), u"x"}, {HashPathKey("y"), u"yy"}});
    plain.resize(plain.size() - 3);
    AddEntry(cut, EncodeEntry(manifestKey, plain, 0, secret));
    cut.indexTrailer = Text("trailing");
    add("cut-manifest", cut);

    // The one seed in raw form: the flag byte, then a sealed package file that SealFuzzInput
    // passes on unchanged.
    std::vector<std::uint8_t> raw{FuzzRawPackage};
    const std::vector<std::uint8_t> file = PackageBytes(methods, secret);
    raw.insert(raw.end(), file.begin(), file.end());
    seeds.emplace_back("raw", raw);

    for (const auto& [name, bytes] : seeds) {
        WriteFileAtomically(output / ("seed-" + name), bytes);
    }
    std::cout << seeds.size() << " seeds in " << output.string() << '\n';
    return 0;
}
