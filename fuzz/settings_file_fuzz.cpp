// settings.json's text: decoded by the file's rules and held against a
// document parser's reading and JSON's grammar, loaded through loadSettings
// with its checks, and written back and read again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "json_oracle.h"
#include "localstate/endpoint.h"
#include "localstate/files.h"
#include "localstate/settings.h"

namespace {

using namespace tormel;

// The scratch directory and the paths in it, made once per process and shared by each input. dir
// must stay the first member, since the initialisers of where and copy already use it.
struct scratch {
  fuzz::scratchDir dir;
  localstate::paths where = fuzz::pathsUnder(dir.path());
  // Kept apart from configFile, so that the write-back at the end leaves the loaded file alone.
  std::string copy = dir / "written.json";
  scratch() {
    if (!localstate::makeDirectories(where.configDir)) {
      fuzz::fail("cannot create the configuration directory", __FILE__, __LINE__);
    }
  }
};

// compare clamps the length to the text's end, so a text shorter than the prefix compares unequal
// instead of throwing.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static scratch place;
  const std::string text(fuzz::asText(data, size));
  Result<localstate::settings> decoded = localstate::decodeSettings(text);

  // loadSettings gets the same bytes that decodeSettings got, so the two outcomes can be held
  // against each other below.
  fuzz::writeWhole(place.where.configFile, data, size);
  Result<localstate::settings> loaded = localstate::loadSettings(place.where);
  // A file of exactly kMaxFileBytes still goes on to the full checks; one byte more ends here,
  // with decoded left unjudged.
  if (size > localstate::kMaxFileBytes) {
    // Refused whole before any decoding, whatever the bytes say.
    TORMEL_FUZZ_CHECK(!loaded);
    TORMEL_FUZZ_CHECK(loaded.error().text ==
                      "read " + place.where.configFile + ": file too large (over 1 MiB)");
    return 0;
  }

  std::vector<fuzz::expectedField> fields = {{"device_id", true, {}, {}},
                                             {"endpoint", true, {}, {}},
                                             {"enabled", false, {}, {}},
                                             {"start_with_linux", false, {}, {}}};
  // An empty result means no verdict, and the comparison is skipped. Otherwise *expected says
  // whether decoding must succeed, and fields holds the values found; an absent one counts as ""
  // or false.
  if (auto expected = fuzz::readDocument(text, fields, false)) {
    TORMEL_FUZZ_CHECK(decoded.ok() == *expected);
    if (decoded) {
      TORMEL_FUZZ_CHECK(decoded->DeviceID == fields[0].text.value_or(""));
      TORMEL_FUZZ_CHECK(decoded->Endpoint == fields[1].text.value_or(""));
      TORMEL_FUZZ_CHECK(decoded->Enabled == fields[2].flag.value_or(false));
      TORMEL_FUZZ_CHECK(decoded->StartWithLinux == fields[3].flag.value_or(false));
    }
  }

  // Whatever the decoder takes is JSON.
  TORMEL_FUZZ_CHECK(!decoded || fuzz::wellFormed(text, true));

  if (!decoded) {
    TORMEL_FUZZ_CHECK(!loaded);
    TORMEL_FUZZ_CHECK(loaded.error().text == "invalid settings JSON in " + place.where.configFile +
                                                 ": " + decoded.error().text);
    return 0;
  }
  if (loaded) {
    // A copy, because decoded must stay as read for the write-back. Only loadSettings fills in an
    // empty endpoint, so decoded may still hold "" where loaded holds the default.
    localstate::settings expected = *decoded;
    if (expected.Endpoint.empty()) {
      expected.Endpoint = localstate::defaultEndpoint();
    }
    TORMEL_FUZZ_CHECK(*loaded == expected);
    TORMEL_FUZZ_CHECK(loaded->DeviceID.size() == 32);
    TORMEL_FUZZ_CHECK(localstate::validateEndpoint(loaded->Endpoint).ok());
  } else {
    // The text decoded, so only the checks on the values can have refused it: the device ID's
    // length or form, or the endpoint.
    const std::string& why = loaded.error().text;
    const std::string& file = place.where.configFile;
    TORMEL_FUZZ_CHECK(why == "unexpected device ID length in settings " + file +
                                 "; delete the file to make a new one, or fix device_id" ||
                      startsWith(why, "invalid device ID in " + file + ": ") ||
                      why == "invalid endpoint in " + file + ": " + localstate::kEndpointInvalid ||
                      why ==
                          "invalid endpoint in " + file + ": " + localstate::kEndpointNeedsHttps);
  }

  // Whatever the reader took, the writer must write so that it reads back
  // the same.
  TORMEL_FUZZ_CHECK(localstate::saveSettings(place.copy, *decoded).ok());
  Result<std::string> written = localstate::readWholeFile(place.copy);
  TORMEL_FUZZ_CHECK(written.ok());
  // Settings that loadSettings refused get here too, such as an empty device ID. decodeSettings
  // reads them back without those checks and without the default endpoint, so equality with
  // decoded can hold.
  Result<localstate::settings> reread = localstate::decodeSettings(*written);
  TORMEL_FUZZ_CHECK(reread.ok());
  TORMEL_FUZZ_CHECK(*reread == *decoded);
  return 0;
}
