#pragma once

#include <string_view>

namespace tormel::agent {

// The settings page as stored in settings_page.html, built into the
// executable; it holds the one insertion point for the token.
std::string_view settingsPage();

// The text that the token replaces in the page.
inline constexpr std::string_view kTokenMarker = "{{.Token}}";

}  // namespace tormel::agent
