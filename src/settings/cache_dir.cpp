#include "settings/cache_dir.h"

#include "platform/host.h"
#include "platform/path.h"

namespace tovik::settings {

std::filesystem::path default_cache_dir(const std::filesystem::path& home) {
    std::filesystem::path dir = home;
    auto local = platform::get_env("LOCALAPPDATA");
    // An absolute value replaces the home directory, as path joining does.
    if (local.present && local.unicode)
        dir /= platform::path_from_utf8(local.text);
    else
        dir /= "AppData/Local";
    return dir / "Ostrevane/Tovik";
}

Result<std::filesystem::path> cache_dir_or_default(const std::optional<std::string>& cache_path) {
    // An empty path would be the current directory, quietly.
    if (cache_path && cache_path->empty())
        return ChainedError(
            "Empty cache path given. Please specify a directory via -c, or leave -c out for the "
            "default cache");
    if (cache_path) return platform::path_from_utf8(*cache_path);
    auto home = platform::home_dir();
    if (!home) return ChainedError("No home directory found. Please specify cache path via -c");
    return default_cache_dir(*home);
}

}  // namespace tovik::settings
