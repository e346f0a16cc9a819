# Writes OUTPUT, a C++ source that returns the bytes of INPUT with
# @TORMEL_VERSION@ replaced by VERSION: the page ships inside the executable,
# with no file to find at run time. The token's insertion point stays in the
# text, for the server to fill in at run time.
file(READ "${INPUT}" text)
string(REPLACE "@TORMEL_VERSION@" "${VERSION}" text "${text}")
string(HEX "${text}" bytes)
string(LENGTH "${bytes}" digits)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
# Break the initialiser into lines of 16 bytes to keep the file readable.
string(REGEX REPLACE "(('[^']+',){16})" "\\1\n    " bytes "${bytes}")
math(EXPR size "${digits} / 2")
file(WRITE "${OUTPUT}.tmp" "// Generated from settings_page.html at build time; do not edit.
#include \"agent/page.h\"

#include <cstddef>

namespace tormel::agent {

namespace {

// One extra byte so that an empty page still makes a valid array.
constexpr char kPage[${size} + 1] = {
    ${bytes}'\\0'};

}  // namespace

std::string_view settingsPage() { return std::string_view(kPage, ${size}); }

}  // namespace tormel::agent
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
