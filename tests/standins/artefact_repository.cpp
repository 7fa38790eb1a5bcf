// standin_artefact_repository: a small artefact repository for tests, the
// demo and the benchmarks.
//
//   standin_artefact_repository serve --root DIR [--port N] [--ready-file FILE]
//                                     [--log FILE] [--fault PATH=SPEC]... [--faults FILE]
//                                     [--tls-cert PEM --tls-key PEM]
//       Serves GET PATH from the file DIR/PATH, so DIR holds the layout
//       tovik-parts/SEGMENT/OS_ARCH/SEGMENT-VERSION.tar.zst (and
//       tovik-parts/latest/...). Listens on 127.0.0.1 (port 0: any free
//       port); writes the port to --ready-file once it accepts requests.
//       Every request is logged as "PATH STATUS" (and " RANGE" when the
//       request had one) on a line of its own to --log (or standard output).
//       Answers carry a strong "ETag" and a "Last-Modified" date, and a
//       "Range: bytes=N-" (or N-M) request gets 206 with "Content-Range",
//       unless an "If-Range" names another validator (then 200, the whole).
//       --from-memory: every file is read into memory at start, and bodies
//       are written in one go, as fast as the socket takes them (otherwise
//       in 256 KiB pieces read from the file). With --tls-cert and
//       --tls-key it serves https.
//       Faults, per request path (--faults FILE: one "PATH SPEC" per line;
//       several faults for one path add up):
//         status:CODE      always answer CODE with no body (404, 204, 503...)
//         status:CODExN    answer CODE to the first N requests, then serve
//         status:CODE@I,J  answer CODE to the I-th and J-th requests only
//         cut:K[,K2...]    the first answer (then the second...) declares its
//                          full length, sends the file up to byte K, closes
//         stall:K:S        the first answer sends up to byte K, then nothing
//                          for S seconds, then the rest
//         no-length        send the body without a content-length (chunked)
//         slow:B           send B bytes per second
//         no-validator     send neither "ETag" nor "Last-Modified"
//         no-etag          send only "Last-Modified"
//         no-validator-after:N, no-etag-after:N
//                          the same, from the request after the N-th on
//         changed-after:N  after N requests the validators are new ones, as
//                          if the archive had been replaced
//         replaced-after:N after N requests the file DIR/PATH.new is served
//                          in its place, with new validators: the archive
//                          really was replaced
//         ignore-range     answer every request with 200 and the whole file
//         ignore-if-range  answer a range whatever "If-Range" names, as a
//                          cache that honours Range but not If-Range does
//         retry-after:TEXT send "Retry-After: TEXT" with the status fault
//         late:S           every answer begins only after S seconds (a
//                          proxy that scans the whole archive first)
//         portal           answer 200 with an HTML page, as a captive portal
//                          or a proxy's notice does in the repository's place
//
//   standin_artefact_repository pack DIR OUT
//       Writes the tree below DIR (files, directories, symbolic links) as
//       the .tar.zst archive OUT.
//
//   standin_artefact_repository generate OUT MEBIBYTES
//       Writes a .tar.zst archive holding MEBIBYTES MiB of generated files.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "../support/archive.h"
#include "common/tls_option.h"

namespace fs = std::filesystem;

namespace {

struct Fault {
    enum class Kind {
        status,
        cut,
        stall,
        no_length,
        slow,
        no_validator,
        no_etag,
        changed_after,
        replaced_after,
        ignore_range,
        ignore_if_range,
        retry_after,
        late,
        portal
    } kind;
    int code = 0;
    long long times = 0;              // status: 0 means always; changed-after: after this many
    std::vector<long long> which;     // status: only these requests (1 = the first)
    std::vector<std::uint64_t> cuts;  // cut: the byte at which each answer ends
    std::uint64_t bytes = 0;
    double seconds = 0;
    std::string text;  // retry-after
};

template <typename T>
std::vector<T> numbers(const std::string& text) {
    std::vector<T> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) out.push_back(static_cast<T>(std::stoull(item)));
    if (out.empty()) throw std::invalid_argument("empty list");
    return out;
}

std::optional<Fault> parse_fault(const std::string& spec) {
    Fault f{};
    auto arg = [&](std::size_t from) { return spec.substr(from); };
    try {
        if (spec.rfind("status:", 0) == 0) {
            f.kind = Fault::Kind::status;
            std::string rest = arg(7);
            auto x = rest.find_first_of("x@");
            f.code = std::stoi(rest.substr(0, x));
            if (x != std::string::npos && rest[x] == 'x') f.times = std::stoll(rest.substr(x + 1));
            if (x != std::string::npos && rest[x] == '@') f.which = numbers<long long>(rest.substr(x + 1));
        } else if (spec.rfind("cut:", 0) == 0) {
            f.kind = Fault::Kind::cut;
            f.cuts = numbers<std::uint64_t>(arg(4));
        } else if (spec.rfind("stall:", 0) == 0) {
            f.kind = Fault::Kind::stall;
            std::string rest = arg(6);
            auto colon = rest.find(':');
            if (colon == std::string::npos) return std::nullopt;
            f.bytes = std::stoull(rest.substr(0, colon));
            f.seconds = std::stod(rest.substr(colon + 1));
        } else if (spec == "no-length") {
            f.kind = Fault::Kind::no_length;
        } else if (spec.rfind("slow:", 0) == 0) {
            f.kind = Fault::Kind::slow;
            f.bytes = std::stoull(arg(5));
            if (f.bytes == 0) return std::nullopt;
        } else if (spec == "no-validator") {
            f.kind = Fault::Kind::no_validator;
        } else if (spec == "no-etag") {
            f.kind = Fault::Kind::no_etag;
        } else if (spec.rfind("no-validator-after:", 0) == 0) {
            f.kind = Fault::Kind::no_validator;
            f.times = std::stoll(arg(19));
        } else if (spec.rfind("no-etag-after:", 0) == 0) {
            f.kind = Fault::Kind::no_etag;
            f.times = std::stoll(arg(14));
        } else if (spec == "ignore-if-range") {
            f.kind = Fault::Kind::ignore_if_range;
        } else if (spec.rfind("retry-after:", 0) == 0) {
            f.kind = Fault::Kind::retry_after;
            f.text = arg(12);
        } else if (spec.rfind("changed-after:", 0) == 0) {
            f.kind = Fault::Kind::changed_after;
            f.times = std::stoll(arg(14));
        } else if (spec.rfind("replaced-after:", 0) == 0) {
            f.kind = Fault::Kind::replaced_after;
            f.times = std::stoll(arg(15));
        } else if (spec.rfind("late:", 0) == 0) {
            f.kind = Fault::Kind::late;
            f.seconds = std::stod(arg(5));
        } else if (spec == "portal") {
            f.kind = Fault::Kind::portal;
        } else if (spec == "ignore-range") {
            f.kind = Fault::Kind::ignore_range;
        } else {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return f;
}

using Faults = std::map<std::string, std::vector<Fault>>;

bool add_fault(Faults& faults, const std::string& path, const std::string& spec) {
    auto fault = parse_fault(spec);
    if (!fault) {
        std::cerr << "bad fault " << spec << " for " << path << "\n";
        return false;
    }
    faults[path].push_back(*fault);
    return true;
}

int usage() {
    std::cerr
        << "usage: standin_artefact_repository serve --root DIR [--port N] [--ready-file FILE] [--log FILE]"
           " [--from-memory] [--fault PATH=SPEC]... [--faults FILE] [--tls-cert PEM --tls-key PEM]\n"
           "       standin_artefact_repository pack DIR OUT\n"
           "       standin_artefact_repository generate OUT MEBIBYTES\n";
    return 2;
}

class RequestLog {
public:
    explicit RequestLog(std::optional<fs::path> file) {
        if (file) file_.open(*file, std::ios::binary | std::ios::app);
    }
    void record(const std::string& path, int status, const std::string& range = "") {
        std::lock_guard guard(lock_);
        std::string line = path + " " + std::to_string(status) + (range.empty() ? "" : " " + range) + "\n";
        if (file_.is_open())
            file_ << line << std::flush;
        else
            std::cout << line << std::flush;
    }

private:
    std::mutex lock_;
    std::ofstream file_;
};

// Pieces of the file from `offset`, as much as `limit` allows.
std::size_t read_piece(std::ifstream& in, std::uint64_t offset, char* buffer, std::size_t size) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(buffer, static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(in.gcount());
}

// What a request asks for with "Range: bytes=FIRST-" or "bytes=FIRST-LAST".
struct Range {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
};

std::optional<Range> parse_range(const std::string& value) {
    if (value.rfind("bytes=", 0) != 0) return std::nullopt;
    std::string spec = value.substr(6);
    auto dash = spec.find('-');
    if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos) return std::nullopt;
    try {
        Range range{std::stoull(spec.substr(0, dash)), std::nullopt};
        if (dash + 1 < spec.size()) range.last = std::stoull(spec.substr(dash + 1));
        return range;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The validators of a file: the replaced archive (after changed-after) gets
// other ones.
std::string etag_of(std::uint64_t size, std::int64_t stamp, bool replaced) {
    std::ostringstream out;
    out << '"' << std::hex << size << '-' << stamp << (replaced ? "-new" : "") << '"';
    return out.str();
}
std::string last_modified_of(bool replaced) {
    return replaced ? "Fri, 02 Jan 2026 10:00:00 GMT" : "Thu, 01 Jan 2026 10:00:00 GMT";
}

struct ServeOptions {
    fs::path root;
    std::optional<fs::path> ready_file, log_file;
    std::string tls_cert, tls_key;
    int port = 0;
    bool from_memory = false;
    Faults faults;
};

// The options of "serve", or nothing when they do not fit the usage.
std::optional<ServeOptions> parse_serve_options(int argc, char** argv) {
    ServeOptions options;
    std::optional<fs::path> root;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
            return argv[++i];
        };
        if (a == "--root")
            root = value();
        else if (a == "--port")
            options.port = std::stoi(value());
        else if (a == "--ready-file")
            options.ready_file = value();
        else if (a == "--log")
            options.log_file = value();
        else if (a == "--from-memory")
            options.from_memory = true;
        else if (a == "--tls-cert")
            options.tls_cert = value();
        else if (a == "--tls-key")
            options.tls_key = value();
        else if (a == "--fault") {
            std::string v = value();
            auto eq = v.rfind('=');
            if (eq == std::string::npos || !add_fault(options.faults, v.substr(0, eq), v.substr(eq + 1)))
                return std::nullopt;
        } else if (a == "--faults") {
            std::ifstream in(value());
            std::string path, spec;
            while (in >> path >> spec)
                if (!add_fault(options.faults, path, spec)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (!root) return std::nullopt;
    options.root = *root;
    return options;
}

// The files below the root, by their normal path, for --from-memory.
using LoadedFiles = std::map<fs::path, std::shared_ptr<const std::string>>;

// Read once, before the first request: reading a large file for each
// request would make the sender the slow side.
LoadedFiles load_files(const fs::path& root) {
    LoadedFiles loaded;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        auto bytes = std::make_shared<std::string>(entry.file_size(), '\0');
        std::ifstream(entry.path(), std::ios::binary)
            .read(bytes->data(), static_cast<std::streamsize>(bytes->size()));
        loaded[entry.path().lexically_normal()] = std::move(bytes);
    }
    return loaded;
}

// The faults of one request path.
class PathFaults {
public:
    explicit PathFaults(std::vector<Fault> faults) : faults_(std::move(faults)) {}
    const Fault* find(Fault::Kind kind) const {
        for (const auto& f : faults_)
            if (f.kind == kind) return &f;
        return nullptr;
    }
    // A fault "after N" holds from the request after the N-th on.
    bool holds(Fault::Kind kind, long long count) const {
        const Fault* f = find(kind);
        return f != nullptr && count > f->times;
    }

private:
    std::vector<Fault> faults_;
};

// What an answer's validators are, and which of them it sends.
struct Validators {
    std::string etag, modified;
    bool send_etag = true, send_modified = true;
};

// The part of the file an answer carries, [start, end), and its status.
struct Part {
    std::uint64_t start = 0, end = 0;
    int status = 200;
};

constexpr std::size_t piece = 256 * 1024;

// The bytes of a file for one answer: from memory when --from-memory read
// it, otherwise in pieces read from the file.
struct BodySource {
    std::shared_ptr<std::ifstream> in;
    std::shared_ptr<const std::string> whole;
    std::shared_ptr<std::vector<char>> buffer;

    // Up to `want` bytes of the file from absolute offset `at`, to the sink.
    bool operator()(std::uint64_t at, std::size_t want, httplib::DataSink& sink) const {
        if (whole) {
            want = static_cast<std::size_t>(
                std::min<std::uint64_t>(want, whole->size() - std::min<std::uint64_t>(at, whole->size())));
            if (want == 0) return false;
            return sink.write(whole->data() + at, want);
        }
        std::size_t n = read_piece(*in, at, buffer->data(), std::min(want, buffer->size()));
        if (n == 0) return false;
        return sink.write(buffer->data(), n);
    }
};

// The repository's answers to GET, with the counts its faults go by.
class Repository {
public:
    explicit Repository(const ServeOptions& options)
        : options_(options),
          log_(options.log_file),
          loaded_(options.from_memory ? load_files(options.root) : LoadedFiles{}) {}

    void answer(const httplib::Request& request, httplib::Response& response) {
        const std::string path = request.path;
        const std::string range_header = request.get_header_value("Range");
        // Ranges are answered here, with this repository's own rules; the
        // server library must not cut the answer a second time.
        const_cast<httplib::Request&>(request).ranges.clear();
        const long long count = count_request(path);
        const PathFaults faults = faults_of(path);
        if (const Fault* late = faults.find(Fault::Kind::late))
            std::this_thread::sleep_for(std::chrono::duration<double>(late->seconds));
        if (faults.find(Fault::Kind::portal)) {
            response.set_content(
                "<!DOCTYPE html>\n<html><head><title>Security check</title></head>"
                "<body>Please wait a moment while we launch our security service.</body></html>\n",
                "text/html; charset=utf-8");
            log_.record(path, 200, range_header);
            return;
        }
        if (answer_status_fault(faults, count, response)) {
            log_.record(path, response.status, range_header);
            return;
        }
        const auto file = file_to_serve(path, faults, count);
        if (!file) {
            response.status = 404;
            log_.record(path, 404, range_header);
            return;
        }
        const std::uint64_t size = fs::file_size(*file);
        const Validators validators = set_validators(*file, size, faults, count, response);
        const Part part = choose_part(request, range_header, size, faults, validators, response);
        response.status = part.status;
        if (part.status == 416) {
            log_.record(path, 416, range_header);
            return;
        }
        const long long answer = count_body(path);
        log_.record(path, part.status, range_header);
        provide_body(*file, size, part, faults, answer, response);
    }

private:
    long long count_request(const std::string& path) {
        std::lock_guard guard(counts_lock_);
        return ++counts_[path];
    }
    // 1 for the first answer with a body.
    long long count_body(const std::string& path) {
        std::lock_guard guard(counts_lock_);
        return ++bodies_[path];
    }

    PathFaults faults_of(const std::string& path) const {
        auto it = options_.faults.find(path);
        return PathFaults(it != options_.faults.end() ? it->second : std::vector<Fault>{});
    }

    // Whether a status fault answers this request (with no body).
    static bool answer_status_fault(const PathFaults& faults, long long count, httplib::Response& response) {
        const Fault* f = faults.find(Fault::Kind::status);
        if (f == nullptr) return false;
        const bool hit = f->which.empty()
                             ? (f->times == 0 || count <= f->times)
                             : std::find(f->which.begin(), f->which.end(), count) != f->which.end();
        if (!hit) return false;
        response.status = f->code;
        if (const Fault* after = faults.find(Fault::Kind::retry_after))
            response.set_header("Retry-After", after->text);
        return true;
    }

    // The regular file below the root that answers `path` (its ".new"
    // twin once replaced-after holds), or nothing.
    std::optional<fs::path> file_to_serve(const std::string& path, const PathFaults& faults,
                                          long long count) const {
        fs::path relative = fs::path(path).relative_path();
        for (const auto& part : relative)
            if (part == "..") return std::nullopt;
        fs::path file = options_.root / relative;
        if (faults.holds(Fault::Kind::replaced_after, count)) file += ".new";
        std::error_code code;
        if (!fs::is_regular_file(file, code)) return std::nullopt;
        return file;
    }

    static Validators set_validators(const fs::path& file, std::uint64_t size, const PathFaults& faults,
                                     long long count, httplib::Response& response) {
        const bool replaced = faults.holds(Fault::Kind::replaced_after, count) ||
                              faults.holds(Fault::Kind::changed_after, count);
        const auto stamp = fs::last_write_time(file).time_since_epoch().count();
        Validators v;
        v.etag = etag_of(size, static_cast<std::int64_t>(stamp), replaced);
        v.modified = last_modified_of(replaced);
        v.send_etag =
            !faults.holds(Fault::Kind::no_validator, count) && !faults.holds(Fault::Kind::no_etag, count);
        v.send_modified = !faults.holds(Fault::Kind::no_validator, count);
        if (v.send_etag) response.set_header("ETag", v.etag);
        if (v.send_modified) response.set_header("Last-Modified", v.modified);
        return v;
    }

    // The whole file (200), the range asked for (206), or a range past the
    // end (416), with its "Content-Range".
    static Part choose_part(const httplib::Request& request, const std::string& range_header,
                            std::uint64_t size, const PathFaults& faults, const Validators& validators,
                            httplib::Response& response) {
        Part part{0, size, 200};
        auto range = parse_range(range_header);
        if (!range || faults.find(Fault::Kind::ignore_range)) return part;
        const std::string if_range = request.get_header_value("If-Range");
        const bool current =
            if_range.empty() || faults.find(Fault::Kind::ignore_if_range) ||
            (validators.send_etag && if_range == validators.etag) ||
            (!validators.send_etag && validators.send_modified && if_range == validators.modified);
        if (!current) return part;
        if (range->first >= size) {
            response.set_header("Content-Range", "bytes */" + std::to_string(size));
            return Part{0, 0, 416};
        }
        part.start = range->first;
        if (range->last && *range->last + 1 < size) part.end = *range->last + 1;
        part.status = 206;
        response.set_header("Content-Range", "bytes " + std::to_string(part.start) + "-" +
                                                 std::to_string(part.end - 1) + "/" + std::to_string(size));
        return part;
    }

    // The file's bytes when --from-memory read them and the file is still
    // that size, or nothing.
    std::shared_ptr<const std::string> loaded(const fs::path& file, std::uint64_t size) const {
        auto it = loaded_.find(file.lexically_normal());
        if (it != loaded_.end() && it->second->size() == size) return it->second;
        return nullptr;
    }

    // The body, sent as the faults of this answer (the `answer`-th with a
    // body) say.
    void provide_body(const fs::path& file, std::uint64_t size, const Part& part, const PathFaults& faults,
                      long long answer, httplib::Response& response) const {
        std::shared_ptr<const std::string> whole = loaded(file, size);
        const BodySource source{std::make_shared<std::ifstream>(file, std::ios::binary), whole,
                                std::make_shared<std::vector<char>>(whole ? 0 : piece)};
        if (faults.find(Fault::Kind::no_length))
            provide_chunked(source, part, response);
        else
            provide_with_length(source, part, faults, answer, response);
    }

    // Without a content-length: the part in chunks.
    static void provide_chunked(const BodySource& send, const Part& part, httplib::Response& response) {
        const std::uint64_t start = part.start, end = part.end;
        response.set_chunked_content_provider(
            "application/zstd", [send, start, end](std::size_t offset, httplib::DataSink& sink) {
                const std::uint64_t at = start + offset;
                if (at >= end) {
                    sink.done();
                    return true;
                }
                return send(at, static_cast<std::size_t>(end - at), sink);
            });
    }

    // With its content-length, cut, stalled or slowed as the faults say.
    static void provide_with_length(const BodySource& send, const Part& part, const PathFaults& faults,
                                    long long answer, httplib::Response& response) {
        const std::uint64_t start = part.start;
        // Copies of the response's faults, each bound to this answer.
        std::optional<std::uint64_t> cut_at;
        if (const Fault* f = faults.find(Fault::Kind::cut);
            f && answer <= static_cast<long long>(f->cuts.size()))
            cut_at = f->cuts[static_cast<std::size_t>(answer - 1)];
        std::optional<Fault> stall, slow;
        if (const Fault* f = faults.find(Fault::Kind::stall); f && answer == 1) stall = *f;
        if (const Fault* f = faults.find(Fault::Kind::slow)) slow = *f;
        auto stalled = std::make_shared<bool>(false);
        auto paced_from = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
        response.set_content_provider(
            part.end - start, "application/zstd",
            [send, start, cut_at, stall, slow, stalled, paced_from](std::size_t offset, std::size_t length,
                                                                    httplib::DataSink& sink) {
                const std::uint64_t at = start + offset;
                std::uint64_t want = length;
                if (cut_at) {
                    if (at >= *cut_at) return false;  // closes the connection mid-body
                    want = std::min<std::uint64_t>(want, *cut_at - at);
                }
                if (stall && !*stalled) {
                    if (at >= stall->bytes) {
                        *stalled = true;
                        std::this_thread::sleep_for(std::chrono::duration<double>(stall->seconds));
                    } else {
                        want = std::min<std::uint64_t>(want, stall->bytes - at);
                    }
                }
                if (slow) {
                    want = std::min<std::uint64_t>(want, std::max<std::uint64_t>(1, slow->bytes / 10));
                    // Against the clock from the first piece: many short
                    // sleeps that each run long would slow the rate.
                    if (!*paced_from) *paced_from = std::chrono::steady_clock::now();
                    std::this_thread::sleep_until(
                        **paced_from + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                           std::chrono::duration<double>(static_cast<double>(offset + want) /
                                                                         static_cast<double>(slow->bytes))));
                }
                return send(at, static_cast<std::size_t>(want), sink);
            });
    }

    const ServeOptions& options_;
    RequestLog log_;
    const LoadedFiles loaded_;
    std::mutex counts_lock_;
    std::map<std::string, long long> counts_, bodies_;
};

// Listens on 127.0.0.1:`port` (0: any free port), writes the port to
// `ready_file` once requests are accepted, and serves until stopped.
int listen_and_announce(httplib::Server& server, int port, const std::optional<fs::path>& ready_file) {
    int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                          : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound < 0) {
        std::cerr << "cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    std::cout << "listening on 127.0.0.1:" << bound << std::endl;
    std::thread announce([&] {
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (ready_file) {
            fs::path temp = *ready_file;
            temp += ".tmp";
            std::ofstream(temp, std::ios::binary) << bound << "\n";
            fs::rename(temp, *ready_file);
        }
    });
    bool ok = server.listen_after_bind();
    announce.join();
    return ok ? 0 : 1;
}

int serve(int argc, char** argv) {
    const auto options = parse_serve_options(argc, argv);
    if (!options) return usage();
    Repository repository(*options);
    const auto served = tovik::standin::make_server(options->tls_cert, options->tls_key);
    served->Get(R"(/.*)", [&](const httplib::Request& request, httplib::Response& response) {
        repository.answer(request, response);
    });
    return listen_and_announce(*served, options->port, options->ready_file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string command = argv[1];
    try {
        if (command == "serve") return serve(argc, argv);
        if (command == "pack" && argc == 4) {
            tovik::test::pack_directory(argv[2], argv[3]);
            return 0;
        }
        if (command == "generate" && argc == 4) {
            tovik::test::generate_archive(argv[2], std::stoull(argv[3]) << 20);
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << "standin_artefact_repository: " << e.what() << "\n";
        return 1;
    }
    return usage();
}
