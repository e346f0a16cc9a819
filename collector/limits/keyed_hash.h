#pragma once

// SipHash-2-4: a 64-bit hash under a secret key. The limit tables place
// keys from outside (addresses, device ids) by it, so a client that cannot
// know the key cannot aim many keys at one place in a table.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace tormel::collector {

using hashKey = std::array<std::uint64_t, 2>;

std::uint64_t sipHash(const hashKey& key, std::string_view bytes);

// A key from the system's random source, new for every process.
Result<hashKey> randomHashKey();

}  // namespace tormel::collector
