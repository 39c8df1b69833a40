// Routes one invocation: shell operations ("plugin:<family>|<op>") through the capability to their plug-in, every
// other name to the application's command handler. Each invocation is answered exactly once.
#pragma once

#include "app.hpp"
#include "capability.hpp"
#include "ipc.hpp"
#include "plugin.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell {

using CommandHandler = std::function<bool(Invocation&, AppHandle&)>;

class Dispatcher {
public:
    Dispatcher(Capability capability, std::vector<std::unique_ptr<Plugin>>* plugins, CommandHandler handler)
        : capability_(std::move(capability)), plugins_(plugins), handler_(std::move(handler)) {}

    void dispatch(Invocation inv, AppHandle& app);

    const Capability& capability() const { return capability_; }

private:
    Capability capability_;
    std::vector<std::unique_ptr<Plugin>>* plugins_;
    CommandHandler handler_;
};

std::string command_not_found(const std::string& command);

}  // namespace shell
