// Process control: exit with a status, or restart. A restart starts the new process only from on_exit, after
// every plug-in before this one has finished its own exit work (window state is saved first).
#include "op_table.hpp"
#include "plugins.hpp"

#include "platform/process.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <iterator>

namespace shell {

namespace {

namespace fs = std::filesystem;

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t i = 0;
    while (i < all.size()) {
        const size_t j = all.find('\0', i);
        args.push_back(all.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return args;
}

class ProcessPlugin : public OpTablePlugin {
public:
    ProcessPlugin() {
        op("exit", [](Invocation& inv, AppHandle& app) {
            const Json* code = arg(inv, "code");
            if (code && !code->is_number_integer())
                return inv.responder.reject(invalid_args("code", inv.command, "expected an integer"));
            inv.responder.resolve(nullptr);
            app.request_exit(code ? code->get<int>() : 0);
        });
        op("restart", [this](Invocation& inv, AppHandle& app) {
            if (executable_.empty()) return inv.responder.reject("cannot find the executable to restart");
            restart_ = true;
            inv.responder.resolve(nullptr);
            app.request_exit(0);
        });
    }

    std::string family() const override { return "process"; }

    void init(AppHandle&) override {
        // Taken at start: once an update has replaced the file, the system names the deleted old one.
        executable_ = platform::executable_path();
        arguments_ = own_arguments();
    }

    void on_exit(AppHandle&) override {
        if (!restart_) return;
        std::vector<std::string> args = arguments_;
        if (args.empty()) args.push_back(executable_.string());
        if (auto started = platform::spawn(executable_, args); !started)
            std::cerr << "[process] could not restart " << executable_.string() << std::endl;
    }

private:
    fs::path executable_;
    std::vector<std::string> arguments_;
    bool restart_ = false;
};

}  // namespace

std::unique_ptr<Plugin> process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace shell
