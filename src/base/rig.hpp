// The layout of the rig the program drives, in one place: the phone's ports as the port
// forwards bring them to this Mac and what answers on them, how long a WebDriverAgent launch
// may take to answer, where a WebDriverAgent checkout keeps its project, where the tools folder
// keeps its interpreter, and the photo importer's bundle id. The page reads the same facts from
// its generated vocabulary module.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/files.hpp"

namespace tavro {

inline constexpr int WDA_PORT = 8100;    // WebDriverAgent's HTTP interface
inline constexpr int MJPEG_PORT = 9100;  // its MJPEG screen stream
inline constexpr int IPROXY_PORTS[] = {WDA_PORT, MJPEG_PORT};

// The phone the settings name; it always exists and keeps the ports above.
inline constexpr const char* FIRST_PHONE = "1";

// The address of `path` on a forwarded port of this Mac.
inline std::string local_url(int port, std::string_view path = "") {
  return "http://localhost:" + std::to_string(port) + std::string(path);
}

// Built from the ports above when asked, not kept in statics: a launch's watcher thread may still
// probe while the program exits, and a static string would be freed under it.
inline std::string wda_status_url() {
  return local_url(WDA_PORT, "/status");
}
inline std::string screenshot_url() {
  return local_url(WDA_PORT, "/screenshot");
}
inline std::string mjpeg_url() {
  return local_url(MJPEG_PORT);
}

// WebDriverAgent's readiness, its screenshot and its screen stream through forwards ending at
// `port` of this Mac (another phone's ports).
inline std::string wda_status_url(int port) {
  return local_url(port, "/status");
}
inline std::string screenshot_url(int port) {
  return local_url(port, "/screenshot");
}
inline std::string mjpeg_url(int port) {
  return local_url(port);
}

// One phone as its link reaches it, read afresh at each use (the settings and the list of phones
// may change): the WebDriverAgent checkout, the phone's UDID, id and name, this Mac's ends of its
// two forwards, and whether other phones are listed. With others listed, every forward names its
// phone (without it, one may reach any phone) and a forward counts only on its exact local port.
struct RigPhone {
  std::string wda_dir;
  std::string udid;
  std::string id = FIRST_PHONE;
  std::string name = "Phone 1";
  int wda_port = WDA_PORT;
  int stream_port = MJPEG_PORT;
  bool several = false;
};

// The phone's forwards as (this Mac's port, the phone's port), WebDriverAgent's first.
inline std::array<std::pair<int, int>, 2> forward_ports(const RigPhone& phone) {
  return {{{phone.wda_port, WDA_PORT}, {phone.stream_port, MJPEG_PORT}}};
}

// The build folder of the phone's launches: phone 1 keeps the checkout's own, every other phone
// has one of its own, so two launches can build at once.
inline std::string derived_data_path(const RigPhone& phone) {
  return join_path(phone.wda_dir,
                   phone.id == FIRST_PHONE ? "DerivedData" : "DerivedData-" + phone.id);
}

// How long a WebDriverAgent launch may take to answer before it counts as failed.
inline constexpr std::chrono::seconds WDA_TIMEOUT{180};

inline constexpr const char* WDA_PROJECT = "WebDriverAgent.xcodeproj";
inline std::string wda_project_path(const std::string& wda_dir) {
  return join_path(wda_dir, WDA_PROJECT);
}

// The tools folder's own interpreter, in its virtual environment.
inline constexpr const char* TOOLS_PYTHON = "venv/bin/python";
inline std::string tools_python_path(const std::string& tavro_dir) {
  return join_path(tavro_dir, TOOLS_PYTHON);
}

// Where a phone's tool runs append their lines: phone 1's `run.log` in the tools folder, another
// phone's `run-{id}.log` beside it.
inline std::string run_log_path(const std::string& tavro_dir, const std::string& phone_id) {
  return join_path(tavro_dir, phone_id == FIRST_PHONE ? "run.log" : "run-" + phone_id + ".log");
}

// The output folder of a phone's tool runs: phone 1's is the tools folder itself (its tools write
// their output folders there, as they always have); another phone's is `phones/{id}` in it, which
// its runs are told as TAVRO_OUTPUT_DIR.
inline std::string phone_output_dir(const std::string& tavro_dir, const std::string& phone_id) {
  return phone_id == FIRST_PHONE ? tavro_dir : join_path(tavro_dir, "phones/" + phone_id);
}
// A file a tool writes under its output folder (`rel`, such as its diagnostic log), relative to
// the tools folder, for phone `phone_id`'s runs.
inline std::string phone_output_file(const std::string& phone_id, const std::string& rel) {
  return phone_id == FIRST_PHONE ? rel : "phones/" + phone_id + "/" + rel;
}

inline constexpr const char* IMPORTER_BUNDLE_ID = "com.wendax.tavroimporter";

}  // namespace tavro
