// The sentences that name what the system refused, exactly as each system's user reads them.
#include "platform/system_words.hpp"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(SystemWords, EachSystemNamesWhereItsUserAllows) {
  // On macOS the sentence names the Privacy & Security pane where the user grants the access; the
  // arrows are the Unicode right arrow.
  EXPECT_EQ(read_refused_words("/Users/me/Desktop/tools", HostSystem::macos),
            "macOS did not allow Tavro Control to read /Users/me/Desktop/tools. Allow it in "
            "System Settings \u2192 Privacy & Security \u2192 Files and Folders, then press "
            "Re-check.");
  // Linux has no such pane, so the sentence asks the user for read access instead.
  EXPECT_EQ(read_refused_words("/home/me/tools", HostSystem::linux),
            "The system did not allow Tavro Control to read /home/me/tools. Give your user read "
            "access to it, then press Re-check.");
  // The system's own refusal text follows the colon unchanged, whatever it says, as "no" shows
  // below.
  EXPECT_EQ(notifications_refused_words("Notifications are not allowed for this application",
                                        HostSystem::macos),
            "macOS refused notifications for this copy of Tavro Control: Notifications are not "
            "allowed for this application");
  EXPECT_EQ(notifications_refused_words("no", HostSystem::linux),
            "The desktop's notification service refused notifications for this copy of Tavro "
            "Control: no");
}

}  // namespace
}  // namespace tavro
