#include "dock_fixture.h"

#include "platform/host.h"

namespace tovik::test::dockfix {

std::vector<nlohmann::json> json_lines(const fs::path& path) {
    std::vector<nlohmann::json> lines;
    std::error_code ec;
    if (!fs::exists(path, ec)) return lines;
    const std::string text = read_file(path);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // On a last line without a newline, end is npos and the count wraps to a huge value, which
        // substr clips to the text: "{}\n[]" yields {} and then []. An empty line throws.
        lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

Sandbox::Sandbox() {
    fs::create_directories(home);
    fs::create_directories(cache);
    copy_program(standin("workspace_server"), kvx / "bin" / std::string(platform::java_executable_name()));
    write_file(fsd / "fsdaemon", "daemon");
    write_file(workspace / "argfile.txt", "-Dtovik.backend.useEmbedded=true\n-cp lib\n");
}

std::vector<std::string> Sandbox::artefact_options() const {
    return {"--workspace-path", workspace.string(), "--kvx-path", kvx.string(), "--fsd-path", fsd.string()};
}

RunOptions Sandbox::options(std::map<std::string, std::optional<std::string>> extra) const {
    RunOptions o;
    o.env = {{"HOME", home.string()},
             {"LOCALAPPDATA", std::nullopt},
             {"TOVIK_LOG", std::nullopt},
             {"STANDIN_RECORD_FILE", record.string()},
             {"STANDIN_DOCK_DIR", cache.string()},
             {"TOVIK_RELEASE_SERVICE_URL", "http://127.0.0.1:9"},
             {"TOVIK_ARTEFACT_REPOSITORY_URL", "http://127.0.0.1:9/tovik-parts"}};
    for (const auto& proxy : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                              "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
        o.env[proxy] = std::nullopt;
    // Applied last, so a caller's value replaces a default: a test can set http_proxy again
    // although the loop above cleared it.
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
}

nlohmann::json Sandbox::recorded() const {
    std::error_code ec;
    if (!fs::exists(record, ec)) return nullptr;
    // A JSON parse error is no std::runtime_error, so a malformed record throws out of here
    // instead of reading as null.
    try {
        return nlohmann::json::parse(read_file(record));
    } catch (const std::runtime_error&) {
        return nullptr;  // renamed into place this moment, not yet readable (Windows)
    }
}

ScriptedDock::ScriptedDock(const fs::path& dir, const std::string& script, const std::string& token)
    : log_(dir / "dock-requests.jsonl"),
      process_(standin("dock"),
               {"--dir", dir.string(), "--token", token, "--script", script, "--log", log_.string()}) {
    // Without this wait, a launcher run right after construction could find no address and take
    // the dock for absent.
    wait_for_file(dir / "dock.address", 10s);
}

std::vector<nlohmann::json> ScriptedDock::requests() const { return json_lines(log_); }

std::optional<std::string> header(const nlohmann::json& request, const std::string& name) {
    // Names match exactly, case included, and the first match wins.
    for (const auto& h : request["headers"])
        if (h[0] == name) return h[1].get<std::string>();
    return std::nullopt;
}

}  // namespace tovik::test::dockfix
