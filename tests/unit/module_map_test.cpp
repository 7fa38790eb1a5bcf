// The README's Layout list is the whole map of src/, and these tests hold
// the sources to it: every include goes up the list (in the module order
// the build uses), and system headers, host branches and the headers that
// the sources of one host share stay in the platform layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

const fs::path source_dir = TOVIK_SOURCE_DIR;

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// base, platform, log, …: the build's order of the modules.
const std::vector<std::string> module_order = words(TOVIK_MODULE_ORDER);

// The headers of the C++ and C standard libraries, which every module may use.
const std::set<std::string> standard_headers = {
    // C++20
    "algorithm", "any", "array", "atomic", "barrier", "bit", "bitset", "charconv", "chrono", "codecvt",
    "compare", "complex", "concepts", "condition_variable", "coroutine", "deque", "exception", "execution",
    "filesystem", "format", "forward_list", "fstream", "functional", "future", "initializer_list", "iomanip",
    "ios", "iosfwd", "iostream", "istream", "iterator", "latch", "limits", "list", "locale", "map", "memory",
    "memory_resource", "mutex", "new", "numbers", "numeric", "optional", "ostream", "queue", "random",
    "ranges", "ratio", "regex", "scoped_allocator", "semaphore", "set", "shared_mutex", "source_location",
    "span", "sstream", "stack", "stdexcept", "stop_token", "streambuf", "string", "string_view", "syncstream",
    "system_error", "thread", "tuple", "type_traits", "typeindex", "typeinfo", "unordered_map",
    "unordered_set", "utility", "valarray", "variant", "vector", "version",
    // the C library, as C++ includes it
    "cassert", "cctype", "cerrno", "cfenv", "cfloat", "cinttypes", "climits", "clocale", "cmath", "csetjmp",
    "csignal", "cstdarg", "cstddef", "cstdint", "cstdio", "cstdlib", "cstring", "ctime", "cuchar", "cwchar",
    "cwctype",
    // and as C includes it
    "assert.h", "ctype.h", "errno.h", "fenv.h", "float.h", "inttypes.h", "limits.h", "locale.h", "math.h",
    "setjmp.h", "signal.h", "stdarg.h", "stddef.h", "stdint.h", "stdio.h", "stdlib.h", "string.h", "time.h",
    "uchar.h", "wchar.h", "wctype.h"};

// The libraries' headers, each with the first module that may include it:
// the module that binds the library, and for the JSON document type, which
// the json module's interface hands on, every module after it.
struct LibraryHeader {
    std::string header;
    std::string module;
    bool modules_after_too;
};
const LibraryHeader library_headers[] = {
    {"nlohmann/json.hpp", "json", true},    {"nlohmann/json_fwd.hpp", "json", true},
    {"curl/curl.h", "http", false},         {"archive.h", "artefact", false},
    {"archive_entry.h", "artefact", false}, {"zstd.h", "artefact", false},
};

// The platform layer's own headers: what the sources of one host share, and
// what each host tells the layer's shared parts.
const std::set<std::string> host_only_platform_headers = {
    "platform/posix_internal.h", "platform/trust_check_host.h", "platform/windows_native.h",
    "platform/windows_text.h"};

// Macros the compiler defines for the target system or processor, and the
// build's own that is set exactly for one host (the libraries linked in on
// Windows): a conditional on one of them is a host branch.
const std::regex host_macro(
    R"(\b(TOVIK_LIBRARIES_LINKED_IN|)"
    R"(_WIN32|_WIN64|WIN32|_WINDOWS|_MSC_VER|__MINGW32__|__MINGW64__|__CYGWIN__|__linux__|__linux|linux|)"
    R"(__gnu_linux__|__unix__|__unix|unix|__APPLE__|__MACH__|__FreeBSD__|__NetBSD__|__OpenBSD__|__DragonFly__|)"
    R"(__ANDROID__|__sun|__HAIKU__|_AIX|_POSIX_VERSION|__x86_64__|__amd64__|__aarch64__|__arm__|__i386__|)"
    R"(_M_X64|_M_AMD64|_M_ARM64|_M_IX86)\b)");

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The module of a source, by its path below src/ ("main" for main.cpp).
std::string module_of(const std::string& file) {
    const auto slash = file.find('/');
    return slash == std::string::npos ? "main" : file.substr(0, slash);
}

// The preprocessor directives of a source, continuation lines joined,
// each with its line number.
std::vector<std::pair<int, std::string>> directives(const std::string& content) {
    std::vector<std::pair<int, std::string>> out;
    std::istringstream in(content);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] != '#') continue;
        const int start = number;
        std::string directive = line.substr(first);
        while (!directive.empty() && directive.back() == '\\' && std::getline(in, line)) {
            directive.pop_back();
            directive += line;
            ++number;
        }
        out.emplace_back(start, directive);
    }
    return out;
}

int rank(const std::string& module) {
    if (module == "main") return static_cast<int>(module_order.size());
    const auto at = std::find(module_order.begin(), module_order.end(), module);
    return at == module_order.end() ? -1 : static_cast<int>(at - module_order.begin());
}

bool library_header_allowed(const std::string& header, const std::string& module) {
    return std::any_of(std::begin(library_headers), std::end(library_headers), [&](const LibraryHeader& h) {
        return h.header == header &&
               (h.module == module || (h.modules_after_too && rank(h.module) < rank(module)));
    });
}

// What in `content` (the source `file`, its path below src/) breaks the
// map, one text per fault.
std::vector<std::string> faults(const std::string& file, const std::string& content) {
    static const std::regex include(R"(#\s*include\s*([<"])([^>"]+)[>"])");
    static const std::regex conditional(R"(#\s*(if|ifdef|ifndef|elif|elifdef|elifndef)\b.*)");
    const std::string module = module_of(file);
    const bool in_platform = module == "platform";
    std::vector<std::string> out;
    for (const auto& [line, directive] : directives(content)) {
        const std::string where = file + ":" + std::to_string(line) + ": ";
        std::smatch match;
        if (std::regex_match(directive, match, include)) {
            const std::string header = match[2];
            if (match[1] == "<") {
                if (!in_platform && !standard_headers.contains(header) &&
                    !library_header_allowed(header, module))
                    out.push_back(where + "system header <" + header + "> outside the platform layer");
                continue;
            }
            const std::string target = module_of(header);
            if (target == "main" || rank(target) < 0) {
                out.push_back(where + "\"" + header + "\" is not MODULE/FILE of a module in the list");
            } else if (rank(target) > rank(module)) {
                out.push_back(where + module + " includes \"" + header +
                              "\", which is further down the list");
            } else if (!in_platform && host_only_platform_headers.contains(header)) {
                out.push_back(where + "\"" + header +
                              "\" is the platform layer's own, for the sources of one host");
            }
        } else if (!in_platform && std::regex_match(directive, match, conditional) &&
                   std::regex_search(directive, host_macro)) {
            out.push_back(where + "host branch outside the platform layer: " + directive);
        }
    }
    return out;
}

// Every source below src/, by its path there.
std::map<std::string, std::string> sources() {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(source_dir / "src")) {
        const auto extension = entry.path().extension();
        if (entry.is_regular_file() && (extension == ".cpp" || extension == ".h"))
            out[entry.path().lexically_relative(source_dir / "src").generic_string()] =
                read_file(entry.path());
    }
    return out;
}

bool is_host_branch(const std::string& fault) { return fault.find("host branch") != std::string::npos; }

TEST(ModuleMap, TheBuildListsTheModulesInTheReadmesOrder) {
    // The modules named in the README's Layout list, in their order.
    const std::string readme = read_file(source_dir / "README.md");
    const auto start = readme.find("## Layout");
    ASSERT_NE(start, std::string::npos);
    const auto end = readme.find("What the sources do not show", start);
    std::vector<std::string> listed;
    std::istringstream in(readme.substr(start, end - start));
    static const std::regex quoted("`([a-z]+)`");
    for (std::string line; std::getline(in, line);) {
        for (std::sregex_iterator it(line.begin(), line.end(), quoted), last; it != last; ++it) {
            const std::string name = (*it)[1];
            if (fs::is_directory(source_dir / "src" / name) &&
                std::find(listed.begin(), listed.end(), name) == listed.end())
                listed.push_back(name);
        }
    }
    EXPECT_EQ(listed, module_order);
    // And no module is left out of either.
    for (const auto& entry : fs::directory_iterator(source_dir / "src"))
        if (entry.is_directory()) {
            EXPECT_GE(rank(entry.path().filename().string()), 0) << entry.path();
        }
}

TEST(ModuleMap, EachRuleFindsWhatBreaksIt) {
    struct Case {
        const char* name;
        std::string file;
        std::string content;
        std::size_t faults;
    };
    const Case cases[] = {
        {"include up the list", "http/a.cpp", "#include \"json/json_reader.h\"\n#include \"base/error.h\"\n",
         0},
        {"include down the list", "http/a.cpp", "#include \"artefact/kind.h\"\n", 1},
        {"include of no module", "http/a.cpp", "#include \"a.h\"\n#include \"generated/x.h\"\n", 2},
        {"standard headers", "log/a.cpp", "#include <string>\n#  include <cstdio>\n#include <errno.h>\n", 0},
        {"system header", "log/a.cpp", "#include <unistd.h>\n#include <windows.h>\n", 2},
        {"system header in the platform layer", "platform/a_posix.cpp", "#include <unistd.h>\n", 0},
        {"library in its module", "artefact/a.h", "#include <zstd.h>\n#include <archive.h>\n", 0},
        {"library elsewhere", "dock/a.h", "#include <zstd.h>\n#include <curl/curl.h>\n", 2},
        {"JSON above the json module", "dock/a.h", "#include <nlohmann/json.hpp>\n", 0},
        {"JSON below the json module", "log/a.h", "#include <nlohmann/json.hpp>\n", 1},
        {"host-only platform header", "open/a.cpp", "#include \"platform/windows_native.h\"\n", 1},
        {"neutral platform header", "open/a.cpp", "#include \"platform/windows_rules.h\"\n", 0},
        {"host branches", "json/a.cpp",
         "#ifdef _WIN32\n#elif defined(__linux__)\n#endif\n#if !defined(__APPLE__) && \\\n    "
         "defined(unix)\n#endif\n"
         "# ifndef __x86_64__\n#endif\n",
         4},
        {"the build's host macro", "http/a.cpp", "#if TOVIK_LIBRARIES_LINKED_IN\n#endif\n", 1},
        {"other conditionals", "json/a.cpp", "#ifdef TOVIK_X\n#endif\n#if __cplusplus > 202002L\n#endif\n",
         0},
        {"host branch in the platform layer", "platform/host_posix.cpp", "#if defined(__aarch64__)\n#endif\n",
         0},
    };
    for (const auto& c : cases) EXPECT_EQ(faults(c.file, c.content).size(), c.faults) << c.name;
}

TEST(ModuleMap, IncludesGoUpTheListAndSystemHeadersStayInThePlatformLayer) {
    const auto all = sources();
    ASSERT_GT(all.size(), 50u);
    std::vector<std::string> found;
    for (const auto& [file, content] : all)
        for (const auto& fault : faults(file, content))
            if (!is_host_branch(fault)) found.push_back(fault);
    EXPECT_EQ(found, std::vector<std::string>{});
}

TEST(ModuleMap, HostBranchesStayInThePlatformLayer) {
    const auto all = sources();
    std::vector<std::string> found;
    for (const auto& [file, content] : all)
        for (const auto& fault : faults(file, content))
            if (is_host_branch(fault)) found.push_back(fault);
    EXPECT_EQ(found, std::vector<std::string>{});
}

}  // namespace
