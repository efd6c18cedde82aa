// The layout of the rig the program drives, in one place: the phone's ports as the port
// forwards bring them to this Mac and what answers on them, where a WebDriverAgent checkout
// keeps its project, where the tools folder keeps its interpreter, and the photo importer's
// bundle id.
#pragma once

#include <string>

#include "base/files.hpp"

namespace tavro {

inline constexpr int WDA_PORT = 8100;    // WebDriverAgent's HTTP interface
inline constexpr int MJPEG_PORT = 9100;  // its MJPEG screen stream
inline constexpr int IPROXY_PORTS[] = {WDA_PORT, MJPEG_PORT};

inline constexpr const char* WDA_STATUS_URL = "http://localhost:8100/status";
inline constexpr const char* SCREENSHOT_URL = "http://localhost:8100/screenshot";
inline constexpr const char* MJPEG_URL = "http://localhost:9100";

inline constexpr const char* WDA_PROJECT = "WebDriverAgent.xcodeproj";
inline std::string wda_project_path(const std::string& wda_dir) {
  return join_path(wda_dir, WDA_PROJECT);
}

// The tools folder's own interpreter, in its virtual environment.
inline constexpr const char* TOOLS_PYTHON = "venv/bin/python";
inline std::string tools_python_path(const std::string& tavro_dir) {
  return join_path(tavro_dir, TOOLS_PYTHON);
}

inline constexpr const char* IMPORTER_BUNDLE_ID = "com.wendax.tavroimporter";

}  // namespace tavro
