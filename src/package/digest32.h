#pragma once
#include <array>
#include <cstdint>

// A 32-byte digest: the key of a package entry. std::array orders by unsigned bytewise comparison.
using Digest32 = std::array<std::uint8_t, 32>;
