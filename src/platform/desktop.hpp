// What the desktop offers and each operating system names differently. One source file per
// system implements these; callers never test the system themselves.
#pragma once

#include <string>
#include <vector>

namespace tavro {

// The command that opens a web address in the user's browser ("open" on macOS).
std::vector<std::string> open_url_command(const std::string& url);

// The command that opens a file or folder with the application the desktop gives it ("open"
// on macOS, which hands an .xcodeproj to Xcode).
std::vector<std::string> open_path_command(const std::string& path);

// The command that copies its standard input to the clipboard ("pbcopy" on macOS).
std::vector<std::string> copy_text_command();

}  // namespace tavro
