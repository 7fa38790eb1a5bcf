/*
 * Formats system failures as errors; the overloads taking a code pass its message and value on to
 * the text form.
 */
#include "base/os_error.h"

#include <string>

namespace tovik {

ChainedError os_error(std::string_view text, long long code) {
    return ChainedError(std::string(text) + " (os error " + std::to_string(code) + ")");
}

ChainedError os_error(const std::error_code& code) { return os_error(code.message(), code.value()); }

ChainedError errno_error(int code) { return os_error(std::error_code(code, std::generic_category())); }

}  // namespace tovik
