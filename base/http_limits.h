#pragma once

// The limits of an HTTP server that faces peers it cannot trust, the same
// for both programs: the agent's loopback server and the collector's. Each
// bounds what one peer can pin (memory, a connection, a thread's time);
// the servers take them as their defaults.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tormel::httplimits {

// The request line and the header block together, as sent (431 past it).
inline constexpr std::size_t kHeaderBytes = 64u << 10;
// From the first byte of a request (from accept for a connection's first
// request) until its header has arrived.
inline constexpr std::chrono::milliseconds kHeaderTime{3000};
// The same start until the whole request, body included, has arrived.
inline constexpr std::chrono::milliseconds kRequestTime{8000};
// For writing one answer.
inline constexpr std::chrono::milliseconds kWriteTime{8000};
// For the first byte of the next request on a kept-alive connection.
inline constexpr std::chrono::milliseconds kIdleTime{15000};
// The most connections at once.
inline constexpr std::size_t kConnectionLimit = 128;
// The bytes of all unfinished request headers together.
inline constexpr std::size_t kHeaderBudget = std::size_t{8} << 20;
// A body that no route keeps is read and dropped up to this size; past it
// the connection closes after the answer.
inline constexpr std::uint64_t kDrainBytes = 1u << 20;
// The pause after an accept failure that passes by itself, doubled at each
// one after it up to the last, so that a loop out of descriptors does not
// spin.
inline constexpr std::chrono::milliseconds kFirstAcceptRetry{5};
inline constexpr std::chrono::milliseconds kLastAcceptRetry{1000};

}  // namespace tormel::httplimits
