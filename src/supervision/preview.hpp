// One WebDriverAgent screenshot per call, as a data URI the page puts straight into an image.
// The running tool shares WebDriverAgent and it is fragile under load: one request, no retry,
// no cache; every failure goes straight back to the caller, whose page backs off.
#pragma once

#include <chrono>
#include <string>

#include "base/rig.hpp"

namespace tavro {

// "data:image/png;base64," + the answer's `value`, passed through untouched, from the
// screenshot address `url` (phone 1's by default; another phone's is screenshot_url(its port)).
// `timeout` limits the connection and each wait for data. Raises on any failure.
std::string capture_wda_screenshot(
    const std::string& url = screenshot_url(),
    std::chrono::milliseconds timeout = std::chrono::milliseconds(2500));

// The same screenshot as the PNG's bytes, for the preview's picture (preview_frames.hpp). Raises
// as capture_wda_screenshot does, and ValueError when `value` is not Base64.
std::string capture_wda_png(const std::string& url = screenshot_url(),
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(2500));

// The frame for a WebDriverAgent answer body. Raises ValueError or TypeError when it is not a
// JSON object with a text `value`.
std::string frame_from_answer(const std::string& body);

}  // namespace tavro
