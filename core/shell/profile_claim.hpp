// One instance per profile (the application's data and configuration folders): a later launch on the same profile
// shows this instance's windows and ends with status 0, before it opens a window, a web view or a file of the
// profile.
#pragma once

#include "app.hpp"

namespace shell {

// Claims the profile of `app`, before the toolkit starts. Another instance holding it is asked to show its windows
// and this process ends with status 0; a claim that fails ends it with status 1. Answers the socket on which later
// launches ask, or -1 when the profile has no folders.
int claim_profile(AppHandle& app);

// Shows the windows of `app` on each request that arrives at `socket` (from `claim_profile`), on the main loop.
// `app` outlives the loop.
void show_windows_on_request(int socket, AppHandle& app);

}  // namespace shell
