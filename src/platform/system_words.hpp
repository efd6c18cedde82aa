// Sentences that tell the user what the system refused and where they allow it. Each system
// names its own settings, so the sentence depends on the system; both are written here, on
// every system, so that each can be checked anywhere.
#pragma once

#include <string>

namespace tavro {

enum class HostSystem { macos, linux };

// The system this program runs on (system_macos.cpp, system_linux.cpp).
HostSystem host_system();

// Reading `folder` (the tools folder, or its env file) was refused by the system: on macOS its
// privacy protection of the Desktop, Documents and Downloads, which the user lifts in System
// Settings.
std::string read_refused_words(const std::string& folder, HostSystem system = host_system());

// The system refused to show this program's notifications, for `reason` (its own words).
std::string notifications_refused_words(const std::string& reason,
                                        HostSystem system = host_system());

}  // namespace tavro
