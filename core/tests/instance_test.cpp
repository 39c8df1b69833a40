// One instance per profile: the lock, the socket beside it and the request to show. A lock taken twice in one
// process through two opens conflicts as between two processes (the lock belongs to the open file), so one test
// process plays both launches; the real-window tests launch the app twice.
#include "platform/instance.hpp"
#include "support/files.hpp"
#include "support/plugin_harness.hpp"
#include "support/wait.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Profile {
    fs::path dir = test_support::fresh_dir("instance");
    fs::path lock = dir / "data" / "ai.quorvel.app" / "instance.lock";
    fs::path socket = platform::instance_socket_path(dir, "ai.quorvel.app", (dir / "data").string());
};

// Serves show requests on `fd` from a thread of its own until stopped, counting the shows.
class Holder {
public:
    explicit Holder(int fd)
        : thread_([this, fd] {
              while (!stop_)
                  if (!platform::answer_show_request(fd, [this] { ++shown; })) std::this_thread::sleep_for(2ms);
          }) {}
    ~Holder() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<int> shown{0};

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Connects to `path` and sends `text`; answers what came back before the holder closed.
std::string send_raw(const fs::path& path, const std::string& text) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    std::string back;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        (void)::write(fd, text.data(), text.size());
        ::shutdown(fd, SHUT_WR);  // all said: the holder reads the end at once instead of waiting for more
        char buf[32];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) back.append(buf, size_t(n));
    }
    ::close(fd);
    return back;
}

}  // namespace

TEST(Instance, TheFirstHoldsTheProfileAndALaterLaunchIsShownItsWindowInstead) {
    Profile p;
    std::optional<test_support::Umask> umask(022);
    auto first = platform::claim_instance(p.lock, p.socket, 5s);
    umask.reset();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->first);
    ASSERT_GE(first->listen_fd, 0);
    EXPECT_EQ(first->problem, "");
    // The first launch makes the data folder: the user's alone from then on, as the socket is.
    EXPECT_EQ(test_support::mode_of(p.lock.parent_path()), 0700u);
    EXPECT_EQ(test_support::mode_of(p.lock), 0600u);
    EXPECT_EQ(test_support::mode_of(p.socket), 0600u);

    Holder holder(first->listen_fd);
    for (int launch = 1; launch <= 2; ++launch) {
        auto later = platform::claim_instance(p.lock, p.socket, 5s);
        ASSERT_TRUE(later) << later.error();
        EXPECT_FALSE(later->first);
        EXPECT_EQ(later->listen_fd, -1);
        EXPECT_EQ(holder.shown, launch);
    }
}

TEST(Instance, ProfilesDoNotShareASocketAndEachHasItsOwnInstance) {
    Profile a, b;
    EXPECT_NE(platform::instance_socket_path("/run/user/1", "ai.quorvel.app", "/home/ana/.local/share"),
              platform::instance_socket_path("/run/user/1", "ai.quorvel.app", "/home/ben/.local/share"));
    EXPECT_EQ(platform::instance_socket_path("/run/user/1", "ai.quorvel.app", "/x"),
              platform::instance_socket_path("/run/user/1", "ai.quorvel.app", "/x"));
    auto first_a = platform::claim_instance(a.lock, a.socket, 5s);
    auto first_b = platform::claim_instance(b.lock, b.socket, 5s);
    ASSERT_TRUE(first_a && first_b);
    EXPECT_TRUE(first_a->first);
    EXPECT_TRUE(first_b->first);
    ::close(first_a->listen_fd);
    ::close(first_b->listen_fd);
}

TEST(Instance, AHolderThatNeverAnswersFailsTheLaterLaunchAfterItsWait) {
    Profile p;
    auto first = platform::claim_instance(p.lock, p.socket, 5s);
    ASSERT_TRUE(first && first->first);
    // Its loop is stuck: connections wait in the backlog and nobody reads them.
    const auto before = std::chrono::steady_clock::now();
    auto later = platform::claim_instance(p.lock, p.socket, 300ms);
    ASSERT_FALSE(later);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
    EXPECT_NE(later.error().find("another instance holds " + p.lock.string() + " and did not answer"),
              std::string::npos)
        << later.error();
    ::close(first->listen_fd);
}

TEST(Instance, ASocketLeftByAnInstanceThatEndedIsReplaced) {
    Profile p;
    // What a killed instance leaves: its socket file, bound by nobody, and no lock.
    fs::create_directories(p.socket.parent_path());
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.socket.c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);

    auto claim = platform::claim_instance(p.lock, p.socket, 5s);
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_TRUE(claim->first);
    EXPECT_EQ(claim->problem, "");
    Holder holder(claim->listen_fd);
    EXPECT_EQ(send_raw(p.socket, "show\n"), "shown\n");
    EXPECT_EQ(holder.shown, 1);
}

TEST(Instance, OnlyARequestToShowShowsAndIsAnswered) {
    Profile p;
    auto claim = platform::claim_instance(p.lock, p.socket, 5s);
    ASSERT_TRUE(claim && claim->first);
    int shown = 0;
    EXPECT_FALSE(platform::answer_show_request(claim->listen_fd, [&] { ++shown; }));  // nothing waiting: no wait
    Holder holder(claim->listen_fd);
    for (const char* text : {"", "hello\n", "show", "shows\n"}) EXPECT_EQ(send_raw(p.socket, text), "") << text;
    EXPECT_EQ(holder.shown, 0);
    EXPECT_EQ(send_raw(p.socket, "show\n"), "shown\n");
    EXPECT_TRUE(test_support::wait_until([&] { return holder.shown == 1; }));
}
