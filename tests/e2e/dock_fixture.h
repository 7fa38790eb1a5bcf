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

// The JSON record on each line of the file; none when it does not exist.
std::vector<nlohmann::json> json_lines(const fs::path& path);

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

    Sandbox();

    // The three given paths.
    std::vector<std::string> artefact_options() const;

    RunOptions options(std::map<std::string, std::optional<std::string>> extra = {}) const;

    // What the workspace server stand-in recorded; null before it wrote anything.
    nlohmann::json recorded() const;
};

// A scripted dock (standin_dock) publishing its files in `dir`.
class ScriptedDock {
public:
    ScriptedDock(const fs::path& dir, const std::string& script, const std::string& token = "tok-3141");
    std::vector<nlohmann::json> requests() const;

private:
    fs::path log_;
    BackgroundProcess process_;
};

// A header value of a logged request, or nothing.
std::optional<std::string> header(const nlohmann::json& request, const std::string& name);

}  // namespace tovik::test::dockfix
