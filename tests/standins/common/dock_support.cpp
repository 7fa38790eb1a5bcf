/*
 * Puts files in place by rename, decodes percent escapes and appends requests to a log. The
 * helpers do not call each other; only the log keeps state, one lock shared by its callers.
 */
#include "common/dock_support.h"

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

namespace tovik::standin {

void publish_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::path temporary = path;
    temporary += ".standin-tmp";
    {
        // The inner scope flushes and closes the stream before the rename, so the new name never
        // appears ahead of its content.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    std::filesystem::rename(temporary, path);
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both hex digits must be present: "a%20b" becomes "a b", while "%4" and "%zz" are copied
        // unchanged.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

void log_request(const std::filesystem::path& log, const httplib::Request& request) {
    static std::mutex lock;
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : request.headers) headers.push_back({name, value});
    const nlohmann::json line = {
        {"method", request.method}, {"target", request.target}, {"headers", headers}, {"body", request.body}};
    std::lock_guard<std::mutex> guard(lock);
    std::ofstream out(log, std::ios::binary | std::ios::app);
    // Strict dumping would throw on a body that is not UTF-8; here bad bytes become replacement
    // characters.
    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

}  // namespace tovik::standin
