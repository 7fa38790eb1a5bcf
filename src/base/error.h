// Error values: every fallible operation returns a Result<T>; a failed
// result holds a ChainedError whose outermost message is what users see.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tovik {

// What kind of failure an error is, where callers must tell them apart
// (for example a body read that timed out).
// `not_sent`: a request that could not be built or sent, so no peer was asked.
// Standard output that cannot be written is reported on standard error, or
// not at all when its reader went away (output_closed).
// A file that could not be made is `not_created`; one that could not be
// opened for reading, `not_opened`; one longer than the reader's limit,
// `too_large`.
enum class ErrorKind {
    generic,
    timeout,
    not_sent,
    output_failed,
    output_closed,
    not_created,
    not_opened,
    too_large
};

class ChainedError {
public:
    explicit ChainedError(std::string message, ErrorKind kind = ErrorKind::generic)
        : message_(std::move(message)), kind_(kind) {}

    // The display text: the outermost message only.
    const std::string& message() const { return message_; }
    // Whether the message is one of the program's own texts, shown byte for
    // byte (line breaks and tabs too). Any other message may hold text from
    // outside (an answer, a header, a library's words) and is shown with its
    // control characters escaped, so that it cannot forge or erase a line.
    bool message_is_fixed() const { return fixed_; }
    ErrorKind kind() const { return kind_; }
    const ChainedError* cause() const { return cause_.get(); }

    // Advice for the user shown after the causes of a failed command (how
    // to fix it, not what went wrong); nullptr when there is none.
    const std::string* hint() const { return hint_ ? &*hint_ : nullptr; }

    // Puts `message` outermost and keeps this error as its cause. The kinds
    // of the inner errors stay visible through has_kind().
    [[nodiscard]] ChainedError with_context(std::string message) const {
        ChainedError outer(std::move(message), ErrorKind::generic);
        outer.cause_ = std::make_shared<ChainedError>(*this);
        return outer;
    }

    // with_context for one of the program's own texts that spans lines on
    // purpose: it is shown as written.
    [[nodiscard]] ChainedError with_fixed_context(std::string_view message) const {
        ChainedError outer = with_context(std::string(message));
        outer.fixed_ = true;
        return outer;
    }

    // The same error, its causes kept, with the outermost kind replaced.
    [[nodiscard]] ChainedError with_kind(ErrorKind kind) const {
        ChainedError copy(*this);
        copy.kind_ = kind;
        return copy;
    }

    [[nodiscard]] ChainedError with_hint(std::string hint) const {
        ChainedError copy(*this);
        copy.hint_ = std::move(hint);
        return copy;
    }

    // True when this error or any of its causes has the given kind.
    bool has_kind(ErrorKind kind) const {
        for (const ChainedError* e = this; e != nullptr; e = e->cause())
            if (e->kind_ == kind) return true;
        return false;
    }

    // Every message of the chain, outermost first, joined by ": ".
    // For tests and diagnostics; never shown by the program.
    std::string full_chain() const {
        std::string text = message_;
        for (const ChainedError* e = cause(); e != nullptr; e = e->cause()) text += ": " + e->message_;
        return text;
    }

private:
    std::string message_;
    ErrorKind kind_;
    bool fixed_ = false;
    std::optional<std::string> hint_;
    std::shared_ptr<const ChainedError> cause_;
};

// Either a value or a ChainedError.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(ChainedError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const ChainedError& error() const { return std::get<1>(state_); }

private:
    std::variant<T, ChainedError> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(ChainedError error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const ChainedError& error() const { return *error_; }

private:
    std::optional<ChainedError> error_;
};

using Status = Result<void>;

inline Status success() { return {}; }

}  // namespace tovik

// Propagates a failed Result out of the enclosing function.
#define TOVIK_TRY(expr)                                                \
    do {                                                               \
        auto&& tovik_try_result_ = (expr);                             \
        if (!tovik_try_result_.ok()) return tovik_try_result_.error(); \
    } while (false)
