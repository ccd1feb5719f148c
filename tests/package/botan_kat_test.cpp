#include <botan/hash.h>
#include <botan/hex.h>

#include <gtest/gtest.h>

// The package keys rest on BLAKE2b with a 256-bit output; check the library we link gives the
// published digests.
TEST(Blake2b256, KnownAnswers) {
    struct Case {
        std::string input;
        std::string digest;
    };
    const Case cases[] = {
        {"", "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
        {"abc", "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
    };
    for (const auto& c : cases) {
        auto hash = Botan::HashFunction::create_or_throw("BLAKE2b(256)");
        hash->update(c.input);
        EXPECT_EQ(Botan::hex_encode(hash->final(), false), c.digest) << "input \"" << c.input << "\"";
    }
}
