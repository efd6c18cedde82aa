// The tool launchers: page options → command-line arguments (pure), the hand-over to the tool
// slot, the ad run record, and the tail of the tools' diagnostic logs.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/json_value.hpp"
#include "base/wire.hpp"
#include "supervision/process_manager.hpp"

namespace tavro {

// The runs the program starts; the name decides what the runner watches for in the output.
enum class RunName { ad_finder, code_grabber, debug_screen, poster };
inline constexpr std::array<WireName<RunName>, 4> RUN_NAMES{{
    {RunName::ad_finder, "ad_finder"},
    {RunName::code_grabber, "code_grabber"},
    {RunName::debug_screen, "debug_screen"},
    {RunName::poster, "poster"},
}};
// The script in the tools folder that each run starts (the screen debug is a mode of the code
// grabber), looked up like the names above.
inline constexpr std::array<WireName<RunName>, 4> RUN_SCRIPTS{{
    {RunName::ad_finder, "tavro_ad_finder.py"},
    {RunName::code_grabber, "tavro_code_grabber.py"},
    {RunName::debug_screen, "tavro_code_grabber.py"},
    {RunName::poster, "tavro_poster.py"},
}};
inline std::string run_script(RunName name) {
  return std::string(wire_text(RUN_SCRIPTS, name));
}
// The format finder's script: the program never starts it, it only tells whether it is there.
inline constexpr const char* FORMAT_FINDER_SCRIPT = "tavro_format_finder.py";

// What the user calls each run, in notices and on the page.
inline constexpr std::array<WireName<RunName>, 4> RUN_TITLES{{
    {RunName::ad_finder, "Ad finder"},
    {RunName::code_grabber, "Code grabber"},
    {RunName::debug_screen, "Code grabber \u2014 screen debug"},
    {RunName::poster, "Poster"},
}};
inline std::string run_title(RunName name) {
  return std::string(wire_text(RUN_TITLES, name));
}

struct ToolLaunch {
  RunName run_name;    // what the runner watches for
  std::string script;  // file name in the tools folder
  std::vector<std::string> args;
};

// Hands `launch` to `phone`'s tool slot: the tools folder's interpreter on its script, with the
// env file's keys added to the environment and a ToolOutput watching its lines. Phone 1's runs
// get nothing more. A run on another phone gets, after the env file's entries, TAVRO_UDID,
// TAVRO_WDA_URL, TAVRO_STREAM_URL and TAVRO_OUTPUT_DIR (its output folder, created); a script
// whose text never names TAVRO_WDA_URL would drive phone 1 from there, and is refused in words.
Outcome start_launch(ProcessManager& pm, const ToolLaunch& launch, const std::string& tavro_dir,
                     const EnvPairs& env, const RigPhone& phone = {});

// The README's section for tool authors, which the refusal above points to.
inline constexpr const char* TOOLS_ON_SEVERAL_PHONES = "Tools on several phones";

// The phone a launcher's options name in their member `phone`: phone 1 when it is absent or
// null; TypeError for anything but a text.
std::string phone_option(const Json& opts);

// Raise when `opts` is not an object or a numeric option is not an integer.
ToolLaunch ad_finder_launch(const Json& opts, const std::string& udid);
ToolLaunch code_grabber_launch(const Json& opts);

// The option `name` of `opts` by integer reading: a missing or false-y value takes `fallback`.
int64_t integer_option(const Json& opts, const char* name, int64_t fallback);

// {"at", "ads", "seconds", "videos"} for what the page reported (null counts as {}).
Json ad_run_record(const Json& data, double now);

// Diagnostic logs by name, relative to the tools folder.
std::optional<std::string> log_file_path(const std::string& which);

// The last `tail` lines of a whole file's text, split at LF, CR LF or CR, repaired to UTF-8.
std::vector<std::string> tail_lines(const std::string& text, int64_t tail);

}  // namespace tavro
