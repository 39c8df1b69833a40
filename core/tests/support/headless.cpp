/*
 * Implements the headless handle: the event list, fake windows, main-thread queue and exit status
 * all sit behind one mutex, and emit and run_on_main wake the condition variable that
 * wait_for_events sleeps on. Work queued for the main thread runs only when the test calls
 * run_main_queue, on the test's own thread.
 */
#include "headless.hpp"

#include <algorithm>

namespace shell {

HeadlessApp::HeadlessApp(std::filesystem::path base_dir, AppConfig config)
    : base_(std::move(base_dir)), config_(std::move(config)), runtime_(std::make_unique<Runtime>(2, 2)) {}

// Notified under the lock: a test that sees the event may destroy this handle at once, and a notification after the
// unlock could still be touching the condition variable then (a worker thread's last event).
void HeadlessApp::emit(const std::string& event, const OJson& payload) {
    std::lock_guard lock(mu_);
    events_.push_back({event, payload});
    cv_.notify_all();
}

std::shared_ptr<Window> HeadlessApp::get_window(const std::string& label) {
    std::lock_guard lock(mu_);
    for (auto& w : windows_)
        if (w->label() == label) return w;
    return nullptr;
}

std::vector<std::shared_ptr<Window>> HeadlessApp::windows() {
    std::lock_guard lock(mu_);
    return {windows_.begin(), windows_.end()};
}

Result<std::filesystem::path> HeadlessApp::app_data_dir() {
    // With dir_error set, both directory lookups fail with its text; otherwise they name folders
    // below the base without creating them.
    if (dir_error) return err(*dir_error);
    return base_ / "data";
}

Result<std::filesystem::path> HeadlessApp::app_config_dir() {
    if (dir_error) return err(*dir_error);
    return base_ / "config";
}

void HeadlessApp::request_exit(int status) {
    std::lock_guard lock(mu_);
    // Only the first request counts: request_exit(0) and then request_exit(1) leaves 0.
    if (!exit_status_) exit_status_ = status;
}

void HeadlessApp::run_on_main(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    main_queue_.push_back(std::move(fn));
    cv_.notify_all();
}

std::shared_ptr<FakeWindow> HeadlessApp::add_window(const std::string& label) {
    auto w = std::make_shared<FakeWindow>(label);
    std::lock_guard lock(mu_);
    windows_.push_back(w);
    return w;
}

void HeadlessApp::remove_window(const std::string& label) {
    std::lock_guard lock(mu_);
    // Removes every window with that label; an unknown label changes nothing.
    windows_.erase(std::remove_if(windows_.begin(), windows_.end(), [&](auto& w) { return w->label() == label; }),
                   windows_.end());
}

std::vector<RecordedEvent> HeadlessApp::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

std::vector<RecordedEvent> HeadlessApp::events_named(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

void HeadlessApp::clear_events() {
    std::lock_guard lock(mu_);
    events_.clear();
}

// Counts all matching events recorded so far, including those from before the call, so with two
// "x" events already recorded, a wait for two returns true at once; clear_events starts the count
// again.
bool HeadlessApp::wait_for_events(const std::string& name, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                      [&](const RecordedEvent& e) { return e.name == name; })) >= count;
    });
}

std::size_t HeadlessApp::run_main_queue() {
    std::size_t n = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mu_);
            if (main_queue_.empty()) return n;
            fn = std::move(main_queue_.front());
            main_queue_.pop_front();
        }
        // Runs outside the lock, so the closure may itself emit or queue more work; closures
        // queued this way run in this same call, which returns only once the queue is empty.
        fn();
        ++n;
    }
}

std::optional<int> HeadlessApp::exit_status() const {
    std::lock_guard lock(mu_);
    return exit_status_;
}

}  // namespace shell
