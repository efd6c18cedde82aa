// Which apps the cabled phone holds, as libimobiledevice's ideviceinstaller lists them. Used by
// the setup wizard and the photo importer, which both ask about one bundle id.
#pragma once

#include <chrono>
#include <string>

namespace tavro {

// True when `bundle_id` appears in the standard output of
// `ideviceinstaller -u UDID list --user -b BUNDLE_ID` (found through PATH) within `limit`.
// A blank UDID runs nothing; a missing program, a launch failure or a time-out all count as
// not installed. Standard error and the exit status are not looked at: the listing alone says.
bool app_installed(const std::string& udid, const std::string& bundle_id,
                   std::chrono::milliseconds limit);

}  // namespace tavro
