// An application handle without a display, for tests: it records every emitted event, holds fake windows, keeps
// its directories under a given base folder and runs main-thread work when the test asks.
#pragma once

#include "shell/app.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace shell {

struct RecordedEvent {
    std::string name;
    OJson payload;
};

class FakeWindow : public Window {
public:
    explicit FakeWindow(std::string label) : label_(std::move(label)) {}

    const std::string& label() const override { return label_; }
    std::string title() const override { return title_; }
    bool is_visible() const override { return visible; }
    bool is_focused() const override { return focused; }
    bool is_maximized() const override { return maximized; }
    bool is_fullscreen() const override { return fullscreen; }
    bool is_decorated() const override { return decorated; }
    bool is_always_on_top() const override { return always_on_top; }
    double scale_factor() const override { return scale; }
    LogicalSize inner_size() const override { return size; }
    PhysicalPosition outer_position() const override { return position; }

    Result<void> show() override {
        return record("show", [&] { visible = true; });
    }
    Result<void> hide() override {
        return record("hide", [&] { visible = false; });
    }
    Result<void> set_focus() override {
        return record("set_focus", [&] { focused = true; });
    }
    Result<void> set_size(LogicalSize s) override {
        return record("set_size", [&] { size = s; });
    }
    Result<void> set_always_on_top(bool on) override {
        return record("set_always_on_top", [&] { always_on_top = on; });
    }
    Result<void> set_position(PhysicalPosition p) override {
        return record("set_position", [&] { position = p; });
    }
    Result<void> set_maximized(bool on) override {
        return record("set_maximized", [&] { maximized = on; });
    }
    Result<void> set_fullscreen(bool on) override {
        return record("set_fullscreen", [&] { fullscreen = on; });
    }
    Result<void> set_decorated(bool on) override {
        return record("set_decorated", [&] { decorated = on; });
    }
    Result<void> start_dragging() override {
        return record("start_dragging", [] {});
    }
    Result<void> close() override {
        return record("close", [&] { visible = false; });
    }
    void* native_handle() const override { return nullptr; }

    // Test knobs.
    std::string title_ = "Quorvel AI";
    bool visible = true, focused = true, maximized = false, fullscreen = false, decorated = false;
    bool always_on_top = false;
    double scale = 1.0;
    LogicalSize size{640, 760};
    PhysicalPosition position{0, 0};
    std::optional<std::string> fail_with;  // every action fails with this text when set
    std::vector<std::string> calls;

private:
    template <class F>
    Result<void> record(const char* name, F apply) {
        calls.emplace_back(name);
        if (fail_with) return err(*fail_with);
        apply();
        return {};
    }
    std::string label_;
};

class HeadlessApp : public AppHandle {
public:
    explicit HeadlessApp(std::filesystem::path base_dir, AppConfig config = {});

    void emit(const std::string& event, const OJson& payload) override;
    std::shared_ptr<Window> get_window(const std::string& label) override;
    std::vector<std::shared_ptr<Window>> windows() override;
    Result<std::filesystem::path> app_data_dir() override;
    Result<std::filesystem::path> app_config_dir() override;
    void request_exit(int status) override;
    void run_on_main(std::function<void()> fn) override;
    StateRegistry& state() override { return state_; }
    Runtime& runtime() override { return *runtime_; }
    const AppConfig& config() const override { return config_; }

    // Test side.
    std::shared_ptr<FakeWindow> add_window(const std::string& label);
    void remove_window(const std::string& label);
    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> events_named(const std::string& name) const;
    void clear_events();
    // Waits until `count` events named `name` have been recorded; false on time-out.
    bool wait_for_events(const std::string& name, std::size_t count, std::chrono::milliseconds timeout) const;
    // Runs what was queued for the main thread; returns how many closures ran.
    std::size_t run_main_queue();
    std::optional<int> exit_status() const;
    // Makes the directory lookups fail with this text.
    std::optional<std::string> dir_error;

private:
    std::filesystem::path base_;
    AppConfig config_;
    StateRegistry state_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
    std::vector<std::shared_ptr<FakeWindow>> windows_;
    std::deque<std::function<void()>> main_queue_;
    std::optional<int> exit_status_;
    // Last, so it is destroyed first: its threads emit, look up windows and queue main-thread work until joined.
    std::unique_ptr<Runtime> runtime_;
};

}  // namespace shell
