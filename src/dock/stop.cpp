#include "dock/stop.h"

#include "dock/client.h"
#include "dock/dock.h"
#include "dock/requests.h"

namespace tovik::dock {

Status run_dock_stop(const std::filesystem::path& cache_dir, const cli::DockStopArgs& args,
                     const http::Sleep& sleep) {
    // Without a dock there is no ship to stop.
    auto dock = DockClient::at(cache_dir);
    if (!dock) return success();
    auto post = dock->post_request("/ships/" + ship_path_segment(args.ship_id) + "/shutdown");
    if (!post) return post.error();

    // A request that could not be built or sent fails the command at once:
    // only a dock that was asked and gave no answer counts as stopped.
    return http::retry_with_backoff(
        shutdown_attempts,
        [&]() -> Status {
            auto response = post->send();
            if (!response && response.error().has_kind(ErrorKind::not_sent)) return response.error();
            // A dock that is gone has no ship left to stop.
            if (!response) return success();
            if (response->status == 200 || response->status == 404) return success();
            return refusal("shutdown ship", *response);
        },
        sleep, [](const ChainedError& error) { return !error.has_kind(ErrorKind::not_sent); });
}

Status dock_stop(const std::filesystem::path& cache_dir, const cli::DockStopArgs& args) {
    return run_dock_stop(cache_dir, args, http::real_sleep);
}

}  // namespace tovik::dock
