// The filters of one request to the release data service, and how they are
// written into the request's query.
#pragma once

#include <set>
#include <string>

#include "base/error.h"
#include "http/http.h"

namespace tovik::release {

struct ReleaseQuery {
    std::set<std::string> code;
    std::set<std::string> release_type;
    std::set<std::string> field;
    std::set<std::string> major_version;
    std::set<std::string> build;
    bool latest = false;

    // A copy of `request` with the filters appended as query parameters
    // (latest, build, field, code, release.type, majorVersion); refused when
    // `latest` is combined with build filters.
    Result<http::Request> apply(const http::Request& request) const;
};

// The query that asks for the single latest release of a product.
ReleaseQuery latest_release_query(const std::string& product_code);

}  // namespace tovik::release
