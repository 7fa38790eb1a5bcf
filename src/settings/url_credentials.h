// The user and password a configured URL may carry (the release service,
// the artefact repository, a proxy), taken out of it where the setting is
// read: requests get them through the HTTP library's own options, and no
// URL the launcher keeps or prints holds them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovik::settings {

struct Credentials {
    std::string username;  // percent-decoded
    std::string password;  // percent-decoded; empty when none was written
};

struct SplitUrl {
    std::string url;  // the URL without its user part
    std::optional<Credentials> credentials;
};

// Splits the user part off a URL ("scheme://USER:PASSWORD@HOST..."; also
// "USER:PASSWORD@HOST..." without a scheme, as proxy settings are written).
// A password written with a raw "/", "?" or "#" in it ends the host part
// for a URL parser; such a URL, whose host part then does not read as
// HOST[:PORT], is split at its last "@" instead.
SplitUrl split_credentials(std::string_view url);

// `url` without any user part: how every URL is shown.
std::string shown_url(std::string_view url);

// `text` with the user part of every URL in it ("SCHEME://USER:PASSWORD@")
// taken out: for texts of a library, which writes credentials it was given
// into the URLs it reports.
std::string without_user_parts(std::string_view text);

// A configured base URL: its credentials are kept for the requests under it
// (credentials_for), and its password is registered with the log.
std::string configured_base_url(std::string_view url);

// The credentials of the configured base URL that `url` lies under (the
// base itself, or the base followed by "/", "?" or "#").
std::optional<Credentials> credentials_for(std::string_view url);

}  // namespace tovik::settings
