// The parts of the HTTP fixtures that differ on POSIX hosts.
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>

#include "support/http_fixtures.h"

namespace tovik::test {

std::optional<std::string> env_variable(const std::string& name) {
    // Copied at once, since a later setenv may invalidate the pointer. A variable set to nothing
    // gives an empty string, not nullopt.
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void set_env_variable(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

std::string proxied_loopback_name() {
    char name[256] = {};
    // The last byte is kept out of the call, so a name cut short still ends in a zero.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return "";
    bool loopback = found != nullptr;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next)
        loopback &= reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    ::freeaddrinfo(found);
    return loopback ? std::string(name) : "";
}

}  // namespace tovik::test
