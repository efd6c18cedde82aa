#include "platform/activity.hpp"

namespace tavro {

// Linux has no App Nap to keep away, and its idle sleep belongs to the desktop's settings, so
// there is nothing to hold.
void begin_system_activity() {}
void end_system_activity() {}

}  // namespace tavro
