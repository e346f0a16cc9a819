// The body of a settings change: decoded by the request's rules and held
// against a document parser's reading and JSON's grammar; its endpoint
// trimmed and judged as the handler does; the record written again in the
// form the command line sends. The input's bytes also serve as a text for
// the JSON writer and for the trimming, each checked against a plain
// second reading.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "fuzz_support.h"
#include "json_oracle.h"
#include "localstate/endpoint.h"
#include "localstate/json_text.h"
#include "localstate/settings_update.h"

namespace {

using namespace tormel;

// ASCII bytes never take part in a longer sequence, so with each of them
// made a plain letter the JSON parser judges the rest.
bool validUTF8(std::string_view text) {
  std::string letters(text);
  std::replace_if(
      letters.begin(), letters.end(), [](char c) { return (c & 0x80) == 0; }, 'a');
  return nlohmann::json::accept("\"" + letters + "\"");
}

bool isSpace(char32_t rune) {
  return rune == ' ' || (rune >= '\t' && rune <= '\r') || rune == 0x85 || rune == 0xA0 ||
         rune == 0x1680 || (rune >= 0x2000 && rune <= 0x200A) || rune == 0x2028 || rune == 0x2029 ||
         rune == 0x202F || rune == 0x205F || rune == 0x3000;
}

// Trimming done forwards: the text decoded from its start into characters
// (a byte that is not UTF-8 counts as one character that is no space), then
// white space dropped from both ends.
std::string trimmedForwards(std::string_view text) {
  std::vector<std::pair<std::size_t, char32_t>> runes;  // start, code point
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t rune = length == 1 ? lead : lead & (0x7F >> length);
    bool valid = lead < 0x80 || (lead >= 0xC2 && lead <= 0xF4);
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      if (valid) {
        rune = (rune << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      }
    }
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && rune >= smallest[length] && rune <= 0x10FFFF &&
            !(rune >= 0xD800 && rune <= 0xDFFF);
    if (!valid) {
      length = 1;
      rune = 0xFFFD;
    }
    runes.emplace_back(i, rune);
    i += length;
  }
  std::size_t first = 0;
  while (first < runes.size() && isSpace(runes[first].second)) {
    ++first;
  }
  std::size_t last = runes.size();
  while (last > first && isSpace(runes[last - 1].second)) {
    --last;
  }
  if (first == last) {
    return "";
  }
  const std::size_t end = last == runes.size() ? text.size() : runes[last].first;
  return std::string(text.substr(runes[first].first, end - runes[first].first));
}

// Any bytes as the endpoint: the writer's JSON is valid, safe inside HTML
// and reads back as the same text, or as valid UTF-8 where the bytes were not.
void checkWriter(std::string_view raw) {
  TORMEL_FUZZ_CHECK(std::string(text::trimUnicodeSpace(raw)) == trimmedForwards(raw));
  localstate::json record = localstate::json::object();
  record["endpoint"] = std::string(raw);
  for (auto layout : {localstate::jsonLayout::compact, localstate::jsonLayout::indented}) {
    const std::string text = localstate::encodeJSON(record, layout);
    TORMEL_FUZZ_CHECK(nlohmann::json::accept(text));
    TORMEL_FUZZ_CHECK(text.find_first_of("<>&") == std::string::npos);
    TORMEL_FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string::npos &&
                      text.find("\xE2\x80\xA9") == std::string::npos);
    Result<localstate::settingsUpdate> reread = localstate::decodeSettingsUpdate(text);
    TORMEL_FUZZ_CHECK(reread.ok());
    if (validUTF8(raw)) {
      TORMEL_FUZZ_CHECK(reread->Endpoint == raw);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::asText(data, size);
  checkWriter(body);
  Result<localstate::settingsUpdate> update = localstate::decodeSettingsUpdate(body);
  // On a text that is one JSON value and nothing else, both readers agree.
  std::vector<fuzz::expectedField> fields = {
      {"enabled", false, {}, {}}, {"start_with_linux", false, {}, {}}, {"endpoint", true, {}, {}}};
  if (auto expected = fuzz::readDocument(std::string(body), fields, true)) {
    TORMEL_FUZZ_CHECK(update.ok() == *expected);
    if (update) {
      TORMEL_FUZZ_CHECK(update->Enabled == fields[0].flag.value_or(false));
      TORMEL_FUZZ_CHECK(update->StartWithLinux == fields[1].flag.value_or(false));
      TORMEL_FUZZ_CHECK(update->Endpoint == fields[2].text.value_or(""));
    }
  }
  if (!update) {
    return 0;
  }
  TORMEL_FUZZ_CHECK(fuzz::wellFormed(body, false));

  const std::string endpoint(text::trimUnicodeSpace(update->Endpoint));
  TORMEL_FUZZ_CHECK(text::trimUnicodeSpace(endpoint) == endpoint);
  TORMEL_FUZZ_CHECK(endpoint.size() <= update->Endpoint.size());
  TORMEL_FUZZ_CHECK(std::string_view(update->Endpoint).find(endpoint) != std::string_view::npos);
  if (Status valid = localstate::validateEndpoint(endpoint); !valid) {
    TORMEL_FUZZ_CHECK(valid.error().text == localstate::kEndpointInvalid ||
                      valid.error().text == localstate::kEndpointNeedsHttps);
  }

  localstate::json again = localstate::json::object();
  again["enabled"] = update->Enabled;
  again["start_with_linux"] = update->StartWithLinux;
  again["endpoint"] = update->Endpoint;
  const std::string text = localstate::encodeJSON(again, localstate::jsonLayout::compact);
  Result<localstate::settingsUpdate> reread = localstate::decodeSettingsUpdate(text);
  TORMEL_FUZZ_CHECK(reread.ok());
  TORMEL_FUZZ_CHECK(reread->Enabled == update->Enabled);
  TORMEL_FUZZ_CHECK(reread->StartWithLinux == update->StartWithLinux);
  TORMEL_FUZZ_CHECK(reread->Endpoint == update->Endpoint);
  // What follows the first value plays no part.
  Result<localstate::settingsUpdate> trailed = localstate::decodeSettingsUpdate(text + "}{\"x\"");
  TORMEL_FUZZ_CHECK(trailed.ok() && trailed->Endpoint == update->Endpoint);
  return 0;
}
