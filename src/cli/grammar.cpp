/*
 * Describes the command line as nested data: options, positionals and subcommands below a top
 * level that takes paths. Small helpers make the option records, build() assembles the commands
 * from the innermost outwards, and grammar() keeps the one result for the whole process. The
 * option ids written here are spelled like the fields in cli/args.h.
 */
#include "cli/grammar.h"

#include "settings/artefact_kinds.h"

namespace tovik::cli {
namespace {

constexpr std::string_view cache_path_help = "Path to folder that launcher will use to store its caches";
constexpr std::string_view progress_help = "Print jsons to stdout instead of displaying progress bars";
constexpr std::string_view libc_help =
    "Which libc implementation is available on the host system, if not specified it will be automatically "
    "detected based on the Linux distribution [Linux only]";
constexpr std::string_view kvx_version_help =
    "build version of the KVX to download, e.g. `526.1`, will be defaulted if not specified";

OptionSpec value_option(std::string_view id, char short_name, std::string_view long_name,
                        std::string_view help) {
    // The record is filled by position, so the order must follow OptionSpec's members. The first
    // of the two booleans is what sets an option with a value apart from a flag.
    return OptionSpec{id, short_name, long_name, true, false, {}, help};
}

OptionSpec flag(std::string_view id, char short_name, std::string_view long_name, std::string_view help) {
    return OptionSpec{id, short_name, long_name, false, false, {}, help};
}

// `options`, then each artefact kind's option that gives its directory in
// place of the download.
std::vector<OptionSpec> with_path_options(std::vector<OptionSpec> options) {
    // Both `launch workspace` and `dock start` get their path options from this loop, so a new row
    // in the table reaches the two commands without an edit here; ArtefactArgs still needs a field
    // and a case for it.
    for (const auto& row : settings::artefact_kinds)
        options.push_back(
            value_option(row.path_option.id, 0, row.path_option.long_name, row.path_option.help));
    return options;
}

// Spells out the whole record because, unlike the options from value_option(), this one lists its
// permitted values.
OptionSpec libc_option() {
    return OptionSpec{"libc_implementation", 0,        "libc-implementation", true, false,
                      {"musl", "glibc"},     libc_help};
}

CommandSpec build() {
    CommandSpec workspace{
        "workspace",
        "Launch workspace",
        with_path_options({
            libc_option(),
            value_option(
                "version", 'v', "version",
                "version of Tovik workspace to launch, defaults to the latest released version if not "
                "specified (using a network call)"),
            value_option("kvx_version", 0, "kvx-version", kvx_version_help),
        }),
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
    // Shares the ids of the libc, version and KVX options with `workspace`, as both commands'
    // arguments hold an ArtefactArgs; only the help for the version differs.
    CommandSpec start{
        "start",
        "Launch a ship from a LaunchShipRequest JSON, read from --request-file or else from standard input",
        with_path_options({
            libc_option(),
            value_option("version", 'v', "version", "Launch different subsystem version"),
            value_option("kvx_version", 0, "kvx-version", kvx_version_help),
            flag("machine_readable_progress", 0, "machine-readable-progress", progress_help),
            value_option("request_file", 0, "request-file", "File with LaunchShipRequest json"),
        }),
        {},
        {},
    };
    OptionSpec ship_id = value_option("ship_id", 0, "ship-id", "ID of the ship to stop");
    // value_option() has no parameter for this, so it is set by hand, and before `stop` copies the
    // record into its list.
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
    // Built on the first call, under the language's guard for static locals, so the returned
    // reference stays valid until static objects are destroyed at exit.
    static const CommandSpec spec = build();
    return spec;
}

}  // namespace tovik::cli
