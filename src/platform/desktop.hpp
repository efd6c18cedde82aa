// What the desktop offers and each operating system names differently. One source file per
// system implements these; callers never test the system themselves.
#pragma once

#include <chrono>
#include <optional>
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

// The command that shows an existing file or folder in the file manager: selected in its folder
// by the Finder ("open -R"), the folder that holds it elsewhere.
std::vector<std::string> reveal_path_command(const std::string& path);

// How long an opener (the commands above that hand something to another application) may take.
inline constexpr std::chrono::seconds OPENER_LIMIT{10};

// Runs an opener for at most OPENER_LIMIT. What it prints and the status it ends with say
// nothing useful, so only a start failure or a hang is reported, in the system's words;
// nothing when it ran.
std::optional<std::string> run_opener(const std::vector<std::string>& argv);

// The command that extracts the zip archive `archive` into `folder` ("ditto -x -k" on macOS,
// "unzip" elsewhere).
std::vector<std::string> extract_zip_command(const std::string& archive, const std::string& folder);

}  // namespace tavro
