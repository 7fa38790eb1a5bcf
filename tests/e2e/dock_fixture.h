// Shared set-up of the workspace and dock end-to-end tests: a temporary
// home and cache, artefact directories whose "java" is the workspace server
// stand-in, and small helpers to read what the stand-ins recorded.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "standins.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tovik::test::dockfix {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using e2e::standin;
using e2e::standin_dir;
using e2e::tovik_exe;

inline std::vector<nlohmann::json> json_lines(const fs::path& path) {
    std::vector<nlohmann::json> lines;
    std::error_code ec;
    if (!fs::exists(path, ec)) return lines;
    const std::string text = read_file(path);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// A home directory, its default cache, and given artefact directories:
// kvx/bin/java (the workspace server stand-in), fsd/fsdaemon and a
// workspace directory with an "argfile.txt".
struct Sandbox {
    TempDir root;
    fs::path home = root / "home";
    fs::path cache = root / "cache";
    fs::path kvx = root / "kvx";
    fs::path fsd = root / "fsd";
    fs::path workspace = root / "work space";
    fs::path record = root / "record.json";

    Sandbox() {
        fs::create_directories(home);
        fs::create_directories(cache);
        copy_program(standin("workspace_server"),
                     kvx / "bin" / std::string(platform::java_executable_name()));
        write_file(fsd / "fsdaemon", "daemon");
        write_file(workspace / "argfile.txt", "-Dtovik.backend.useEmbedded=true\n-cp lib\n");
    }

    // The three given paths.
    std::vector<std::string> artefact_options() const {
        return {"--workspace-path", workspace.string(), "--kvx-path",
                kvx.string(),       "--fsd-path",       fsd.string()};
    }

    RunOptions options(std::map<std::string, std::optional<std::string>> extra = {}) const {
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
        for (auto& [k, v] : extra) o.env[k] = v;
        return o;
    }

    nlohmann::json recorded() const {
        std::error_code ec;
        if (!fs::exists(record, ec)) return nullptr;
        try {
            return nlohmann::json::parse(read_file(record));
        } catch (const std::runtime_error&) {
            return nullptr;  // renamed into place this moment, not yet readable (Windows)
        }
    }
};

// A scripted dock (standin_dock) publishing its files in `dir`.
class ScriptedDock {
public:
    ScriptedDock(const fs::path& dir, const std::string& script, const std::string& token = "tok-3141")
        : log_(dir / "dock-requests.jsonl"),
          process_(standin("dock"),
                   {"--dir", dir.string(), "--token", token, "--script", script, "--log", log_.string()}) {
        wait_for_file(dir / "dock.address", 10s);
    }
    std::vector<nlohmann::json> requests() const { return json_lines(log_); }

private:
    fs::path log_;
    BackgroundProcess process_;
};

// A header value of a logged request, or nothing.
inline std::optional<std::string> header(const nlohmann::json& request, const std::string& name) {
    for (const auto& h : request["headers"])
        if (h[0] == name) return h[1].get<std::string>();
    return std::nullopt;
}

}  // namespace tovik::test::dockfix
