#include "cli/grammar.h"

namespace tovik::cli {
namespace {

constexpr std::string_view cache_path_help = "Path to folder that launcher will use to store its caches";
constexpr std::string_view progress_help = "Print jsons to stdout instead of displaying progress bars";
constexpr std::string_view libc_help =
    "Which libc implementation is available on the host system, if not specified it will be automatically "
    "detected based on the Linux distribution [Linux only]";
constexpr std::string_view kvx_version_help =
    "build version of the KVX to download, e.g. `526.1`, will be defaulted if not specified";
constexpr std::string_view fsd_path_help =
    "Path to the fsd directory (artifact will be downloaded if path is not set)";
constexpr std::string_view workspace_path_help =
    "Path to the workspace directory (artifact will be downloaded if path is not set)";
constexpr std::string_view kvx_path_help =
    "Path to the kvx directory (artifact will be downloaded if path is not set)";

OptionSpec value_option(std::string_view id, char short_name, std::string_view long_name,
                        std::string_view help) {
    return OptionSpec{id, short_name, long_name, true, false, {}, help};
}

OptionSpec flag(std::string_view id, char short_name, std::string_view long_name, std::string_view help) {
    return OptionSpec{id, short_name, long_name, false, false, {}, help};
}

OptionSpec libc_option() {
    return OptionSpec{"libc_implementation", 0,        "libc-implementation", true, false,
                      {"musl", "glibc"},     libc_help};
}

CommandSpec build() {
    CommandSpec workspace{
        "workspace",
        "Launch workspace",
        {
            libc_option(),
            value_option(
                "version", 'v', "version",
                "version of Tovik workspace to launch, defaults to the latest released version if not "
                "specified (using a network call)"),
            value_option("kvx_version", 0, "kvx-version", kvx_version_help),
            value_option("fsd_path", 0, "fsd-path", fsd_path_help),
            value_option("workspace_path", 0, "workspace-path", workspace_path_help),
            value_option("kvx_path", 0, "kvx-path", kvx_path_help),
        },
        {{"workspace_options",
          "options that will be forwarded to the spawned workspace, for more information on the possible "
          "options run `launch workspace --version <your_version> -- --help`",
          true}},
        {},
    };
    CommandSpec launch{
        "launch",
        "Launches various tovik subsystems",
        {value_option("cache_path", 'c', "cache-path", cache_path_help),
         flag("machine_readable_progress", 0, "machine-readable-progress", progress_help)},
        {},
        {workspace},
    };
    CommandSpec start{
        "start",
        "Launch a ship from a LaunchShipRequest JSON, read from --request-file or else from standard input",
        {
            libc_option(),
            value_option("version", 'v', "version", "Launch different subsystem version"),
            value_option("kvx_version", 0, "kvx-version", kvx_version_help),
            flag("machine_readable_progress", 0, "machine-readable-progress", progress_help),
            value_option("request_file", 0, "request-file", "File with LaunchShipRequest json"),
            value_option("fsd_path", 0, "fsd-path", fsd_path_help),
            value_option("workspace_path", 0, "workspace-path", workspace_path_help),
            value_option("kvx_path", 0, "kvx-path", kvx_path_help),
        },
        {},
        {},
    };
    OptionSpec ship_id = value_option("ship_id", 0, "ship-id", "ID of the ship to stop");
    ship_id.required = true;
    CommandSpec stop{"stop", "", {ship_id}, {}, {}};
    CommandSpec dock{
        "dock", "Call dock api", {value_option("cache_path", 'c', "cache-path", cache_path_help)},
        {},     {start, stop},
    };
    CommandSpec license{"license", "Display OSS licenses used in this binary", {}, {}, {}};
    CommandSpec top{
        program_name,
        "",
        {flag("debug", 'd', "debug", "Debug output")},
        {{"PATHS", "Paths to open", false}},
        {launch, dock, license},
        true,
    };
    return top;
}

}  // namespace

const CommandSpec& grammar() {
    static const CommandSpec spec = build();
    return spec;
}

}  // namespace tovik::cli
