#include "base/terminal_text.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace tormel::text {

namespace {

bool isContinuation(unsigned char byte) {
  return (byte & 0xc0) == 0x80;
}

// The length of the well-formed UTF-8 sequence that starts text at i, or 0
// when the byte there starts none: no overlong form, no surrogate, nothing
// past U+10FFFF, no sequence cut short.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xbf;
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) {
      low = 0xa0;
    } else if (lead == 0xed) {
      high = 0x9f;
    }
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) {
      low = 0x90;
    } else if (lead == 0xf4) {
      high = 0x8f;
    }
  } else {
    return 0;
  }
  if (i + length > text.size()) {
    return 0;
  }
  const auto second = static_cast<unsigned char>(text[i + 1]);
  if (second < low || second > high) {
    return 0;
  }
  for (std::size_t k = 2; k < length; ++k) {
    if (!isContinuation(static_cast<unsigned char>(text[i + k]))) {
      return 0;
    }
  }
  return length;
}

// C0 controls but line feed and tab, DEL, and the C1 controls U+0080 to
// U+009F (CSI among them), which a terminal obeys as well.
bool isControl(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) {
    return (lead < 0x20 && lead != '\n' && lead != '\t') || lead == 0x7f;
  }
  return sequence.size() == 2 && lead == 0xc2 && static_cast<unsigned char>(sequence[1]) <= 0x9f;
}

// The code point of a well-formed sequence.
char32_t codePointOf(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) {
    return lead;
  }
  char32_t point = lead & (0x7f >> sequence.size());
  for (std::size_t k = 1; k < sequence.size(); ++k) {
    point = (point << 6) | (static_cast<unsigned char>(sequence[k]) & 0x3f);
  }
  return point;
}

// The marks, embeddings, overrides and isolates that reorder what follows
// them on screen: text from outside must not make a line read otherwise
// than it is stored.
bool isBidiControl(char32_t point) {
  return (point >= 0x202a && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069) ||
         point == 0x200e || point == 0x200f || point == 0x061c;
}

void appendEscaped(std::string& out, unsigned char byte) {
  fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
}

}  // namespace

std::string terminalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = sequenceLength(text, i);
    if (length == 0) {
      // A stray byte; the next one may start a sound sequence again.
      appendEscaped(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const std::string_view sequence = text.substr(i, length);
    if (isControl(sequence)) {
      for (char c : sequence) {
        appendEscaped(out, static_cast<unsigned char>(c));
      }
    } else if (const char32_t point = codePointOf(sequence); isBidiControl(point)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:04x}}}", static_cast<std::uint32_t>(point));
    } else {
      out.append(sequence);
    }
    i += length;
  }
  return out;
}

}  // namespace tormel::text
