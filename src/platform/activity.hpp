// Keeping the system from slowing this program down while it supervises children. On macOS a
// program whose window is hidden or covered is throttled by App Nap, and a Mac left alone goes
// to idle sleep; either would stall a rig that runs unattended. While at least one ActivityHold
// is alive, on any thread, the program holds one system activity that keeps both away; the last
// hold to go ends it.
#pragma once

namespace tavro {

class ActivityHold {
 public:
  ActivityHold();
  ~ActivityHold();
  ActivityHold(const ActivityHold&) = delete;
  ActivityHold& operator=(const ActivityHold&) = delete;
};

// How many holds are alive now.
int activity_holds();

// The operating system's part, one file per system (activity_macos.mm, activity_linux.cpp).
// Called by the holds only, under the lock of their count, so that the calls alternate: begin
// when the first hold appears, end when the last one goes.
void begin_system_activity();
void end_system_activity();

}  // namespace tavro
