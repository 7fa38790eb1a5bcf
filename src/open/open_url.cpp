#include "open/open_url.h"

#include "http/url.h"

namespace tovik::open {

std::string open_url(const std::vector<std::string>& paths, std::string_view working_dir) {
    std::string url = "tovik://open?args_count=" + std::to_string(paths.size()) + "&";
    for (std::size_t i = 0; i < paths.size(); ++i)
        url += "arg_" + std::to_string(i) + "=" + http::percent_encode(paths[i]) + "&";
    url += "pwd=" + http::percent_encode(working_dir);
    return url;
}

}  // namespace tovik::open
