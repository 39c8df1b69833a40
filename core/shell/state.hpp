// Shared state keyed by type: at most one value per type, registered once and kept until the process ends.
// Lookups and registrations may come from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace shell {

class StateRegistry {
public:
    // False (and `value` dropped) when a value of this type is already registered.
    template <class T>
    bool manage(T value) {
        std::lock_guard lock(mu_);
        auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
        if (!inserted) return false;
        it->second = std::make_shared<T>(std::move(value));
        return true;
    }

    // The registered value, or nullptr. The pointer stays valid for the life of the registry.
    template <class T>
    T* try_get() const {
        std::lock_guard lock(mu_);
        auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

private:
    mutable std::mutex mu_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace shell
