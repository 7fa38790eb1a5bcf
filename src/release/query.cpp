/*
 * Turns a set of release filters into query parameters on a copied request, and builds the filters
 * that ask for a product's latest release.
 */
#include "release/query.h"

namespace tovik::release {

Result<http::Request> ReleaseQuery::apply(const http::Request& request) const {
    if (latest && !build.empty())
        return ChainedError("cannot specify `latest` and build filters in the same request");
    http::Request out = request;
    if (latest) out.add_query("latest", "true");
    for (const auto& value : build) out.add_query("build", value);
    for (const auto& value : field) out.add_query("field", value);
    for (const auto& value : code) out.add_query("code", value);
    // A std::set iterates in sorted order, so the types of latest_release_query go out as eap,
    // preview, release.
    for (const auto& value : release_type) out.add_query("release.type", value);
    for (const auto& value : major_version) out.add_query("majorVersion", value);
    return out;
}

ReleaseQuery latest_release_query(const std::string& product_code) {
    ReleaseQuery query;
    query.code = {product_code};
    query.release_type = {"release", "eap", "preview"};
    query.latest = true;
    return query;
}

}  // namespace tovik::release
