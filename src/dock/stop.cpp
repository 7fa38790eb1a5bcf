#include "dock/dock.h"
#include "dock/dock_files.h"
#include "dock/flows.h"
#include "dock/requests.h"
#include "http/http.h"

namespace tovik::dock {

Status run_dock_stop(const std::filesystem::path& cache_dir, const cli::DockStopArgs& args,
                     const http::Sleep& sleep) {
    // Without a dock there is no ship to stop.
    auto address = dock_address(cache_dir);
    if (!address) return success();

    const std::string url = "http://" + *address + "/ships/" + ship_path_segment(args.ship_id) + "/shutdown";
    const http::HttpAgent agent = http::build_agent(url);
    http::Request request = agent.post(url);
    auto token = dock_token(cache_dir);
    if (!token) return token.error();
    request.set_header(std::string(token_header), *token);

    // A request that could not be built or sent fails the command at once:
    // only a dock that was asked and gave no answer counts as stopped.
    return http::retry_with_backoff(
        shutdown_attempts,
        [&]() -> Status {
            auto response = agent.send(request);
            if (!response && response.error().has_kind(ErrorKind::not_sent)) return response.error();
            // A dock that is gone has no ship left to stop.
            if (!response) return success();
            if (response->status == 200 || response->status == 404) return success();
            auto body = response->text();
            if (!body) return body.error();
            return ChainedError("Failed to shutdown ship. Response status: " +
                                std::to_string(response->status) + ", text: " + *body);
        },
        sleep, [](const ChainedError& error) { return !error.has_kind(ErrorKind::not_sent); });
}

Status dock_stop(const std::filesystem::path& cache_dir, const cli::DockStopArgs& args) {
    return run_dock_stop(cache_dir, args, http::real_sleep);
}

}  // namespace tovik::dock
