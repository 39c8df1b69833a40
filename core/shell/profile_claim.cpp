#include "profile_claim.hpp"

#include "platform/instance.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <unistd.h>
#include <chrono>
#include <iostream>

namespace shell {

namespace {

// How long a second launch on a profile keeps asking the instance that holds it to show itself; longer than an exit
// takes (the page channel's grace), so a launch during the holder's exit takes the profile over instead.
constexpr std::chrono::milliseconds kInstanceWait{10000};

}  // namespace

int claim_profile(AppHandle& app) {
    auto data = app.app_data_dir();
    auto conf = app.app_config_dir();
    if (!data || !conf) return -1;
    const char* runtime = g_get_user_runtime_dir();
    const auto socket = platform::instance_socket_path(runtime && *runtime ? runtime : g_get_tmp_dir(),
                                                       app.config().identifier, data->string() + "\n" + conf->string());
    auto claim = platform::claim_instance(*data / "instance.lock", socket, kInstanceWait);
    if (!claim) {
        std::cerr << "error while running the application: " << claim.error() << std::endl;
        _exit(1);
    }
    if (!claim->first) {
        std::cout << "[instance] another instance runs on this profile: its windows were shown" << std::endl;
        _exit(0);
    }
    if (!claim->problem.empty()) std::cerr << "[instance] " << claim->problem << std::endl;
    return claim->listen_fd;
}

void show_windows_on_request(int socket, AppHandle& app) {
    g_unix_fd_add(
        socket, G_IO_IN,
        [](int fd, GIOCondition, gpointer data) -> gboolean {
            platform::answer_show_request(fd, [app = static_cast<AppHandle*>(data)] {
                for (auto& w : app->windows())
                    if (auto shown = w->show(); !shown) std::cerr << "[instance] " << shown.error() << std::endl;
            });
            return G_SOURCE_CONTINUE;
        },
        &app);
}

}  // namespace shell
