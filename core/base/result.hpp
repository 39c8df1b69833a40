// Errors are values: a body returns either its value or the text the user will see.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

namespace shell {

struct Error {
    std::string message;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return std::get<1>(v_).message; }

private:
    std::variant<T, Error> v_;
};

// Result<void>: success carries nothing.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error err) : err_(std::move(err)), ok_(false) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const std::string& error() const { return err_.message; }

private:
    Error err_;
    bool ok_ = true;
};

// Error texts and log lines carry what a peer sent (a reply body, a path, a field of a manifest); none is longer than
// this, in bytes.
inline constexpr std::size_t kMaxErrorText = 4096;

// `text` when it fits in `limit` bytes; else its start, cut before a UTF-8 character, followed by a mark that says
// how long the whole was, the two together no longer than `limit` (a limit shorter than the mark keeps the mark).
inline std::string clip_text(std::string text, std::size_t limit = kMaxErrorText) {
    if (text.size() <= limit) return text;
    const std::string mark = " [... cut: " + std::to_string(text.size()) + " bytes in all]";
    std::size_t keep = limit > mark.size() ? limit - mark.size() : 0;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    text.resize(keep);
    return text + mark;
}

// Every error is made here, so none carries more than kMaxErrorText bytes to the page or a log.
inline Error err(std::string message) { return Error{clip_text(std::move(message))}; }

}  // namespace shell
