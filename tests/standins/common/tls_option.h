// The stand-ins' optional https: with a certificate and a key (PEM files)
// they serve over TLS, otherwise plain http.
#pragma once

#include <httplib.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace tovik::standin {

inline std::unique_ptr<httplib::Server> make_server(const std::string& certificate, const std::string& key) {
    if (certificate.empty() && key.empty()) return std::make_unique<httplib::Server>();
    auto server = std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str());
    if (!server->is_valid()) throw std::runtime_error("cannot use the certificate " + certificate);
    return server;
}

}  // namespace tovik::standin
