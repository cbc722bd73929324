// A local feed, download, bug-report, tracking and outcome-collecting server for the demo, the
// end-to-end tests and the benchmarks. Serves a folder on 127.0.0.1 with byte ranges and
// keep-alive, over http or, given a certificate, https; records what it is asked, and injects
// faults on request. Prints its address on start.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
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
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Set on SIGTERM or SIGINT, so stalled answers end and the server can stop.
std::atomic<bool> stopping = false;

// One injected fault: applies to request paths that start with `prefix`, `remaining` times
// (unlimited when negative).
struct Fault {
    std::string prefix;
    std::string kind; // cut, stall, ignore-range, status, rate, delay, nodes, corrupt
    // Its meaning depends on the kind: a count of body bytes for cut and stall, bytes per second
    // for rate, milliseconds for delay, an HTTP code for status, a number of servers for nodes and
    // a file offset for corrupt. It stays 0 when the rule gives none.
    std::uint64_t value = 0;
    // Counts down to 0, where the rule stops applying; -1 is never counted down.
    long remaining = -1;
};

// Reads a number with an optional binary unit: "20m" gives 20 * 1048576 = 20971520 and "1.5k"
// gives 1536. Text without a leading number makes std::stod throw, and callers catch that together
// with the unknown unit.
std::uint64_t parse_amount(const std::string& text)
{
    std::size_t used = 0;
    double number = std::stod(text, &used);
    const std::string suffix = text.substr(used);
    if (suffix == "k" || suffix == "K") {
        number *= 1024;
    } else if (suffix == "m" || suffix == "M") {
        number *= 1024 * 1024;
    } else if (!suffix.empty()) {
        throw std::invalid_argument("unknown unit in " + text);
    }
    return static_cast<std::uint64_t>(number);
}

// "<path-prefix>:<kind>[=<value>][*<count>]", e.g. "/files/app.7z:cut=1000*1" or "/:rate=20m".
Fault parse_fault(const std::string& rule)
{
    Fault fault;
    // The last colon separates the parts, so a path prefix may itself contain colons.
    const auto colon = rule.rfind(':');
    if (colon == std::string::npos) {
        throw std::invalid_argument("fault rule needs <path>:<kind>: " + rule);
    }
    fault.prefix = rule.substr(0, colon);
    std::string kind = rule.substr(colon + 1);
    // The count has to come off before the value is read: "cut=1000*1" becomes "cut=1000" with one
    // use left, then "cut" with value 1000. The other way round, parse_amount would see "*1" as a
    // unit and throw.
    if (const auto star = kind.find('*'); star != std::string::npos) {
        fault.remaining = std::stol(kind.substr(star + 1));
        kind.resize(star);
    }
    if (const auto equals = kind.find('='); equals != std::string::npos) {
        fault.value = parse_amount(kind.substr(equals + 1));
        kind.resize(equals);
    }
    static const std::vector<std::string> kinds = {"cut",  "stall", "ignore-range", "status",
                                                   "rate", "delay", "nodes",        "corrupt"};
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
        throw std::invalid_argument("unknown fault kind: " + kind);
    }
    fault.kind = kind;
    return fault;
}

// Holds the fault rules and the record folder behind the HTTP handlers. The handlers run on many
// pool threads at once and share this one object: the mutex covers the rules and the log files,
// and the two counters are atomic. The handlers keep a pointer to it, so it must outlive the
// listening server.
class Server {
public:
    Server(fs::path root, fs::path record) : root_(std::move(root)), record_(std::move(record))
    {
        // Making the subfolder makes the record folder as well, which the logs need before their
        // first line.
        fs::create_directories(record_ / "reports");
    }

    void set_faults(std::vector<Fault> faults)
    {
        // Replaces the whole list, so the remaining counts of the old rules are gone too.
        std::lock_guard lock(mutex_);
        faults_ = std::move(faults);
    }

    // The faults that apply to this request, each use counted once.
    std::map<std::string, std::uint64_t> take_faults(const std::string& path)
    {
        // For each kind the first matching rule wins, and later ones of that kind are not used up.
        // With "/:status=500*1" before "/:status=503*1", the first request gets 500 and the second
        // 503. A use counts even when the handler that asked does not act on that kind.
        std::lock_guard lock(mutex_);
        std::map<std::string, std::uint64_t> active;
        for (auto& fault : faults_) {
            // Corruption is left to take_corruption, since whether it applies depends on the byte
            // range.
            if (fault.remaining == 0 || !path.starts_with(fault.prefix) || active.contains(fault.kind) ||
                fault.kind == "corrupt") {
                continue;
            }
            if (fault.remaining > 0) {
                --fault.remaining;
            }
            active[fault.kind] = fault.value;
        }
        return active;
    }

    // "corrupt=N": the byte at file offset N goes out flipped, counted only by the ranged answers
    // that hold it; the offset to spoil in this answer of bytes first..last, if any.
    std::optional<std::uint64_t> take_corruption(const std::string& path, std::uint64_t first, std::uint64_t last)
    {
        // Both bounds are inclusive. With "corrupt=1500*1", an answer for bytes 0-999 leaves the
        // count alone, the one for 1000-1999 uses it up, and a repeat of that range goes out
        // unchanged.
        std::lock_guard lock(mutex_);
        for (auto& fault : faults_) {
            if (fault.kind != "corrupt" || fault.remaining == 0 || !path.starts_with(fault.prefix) ||
                fault.value < first || fault.value > last) {
                continue;
            }
            if (fault.remaining > 0) {
                --fault.remaining;
            }
            return fault.value;
        }
        return std::nullopt;
    }

    void record(const std::string& file, const std::string& line)
    {
        std::lock_guard lock(mutex_);
        // The temporary stream closes at the end of the statement, still under the lock, so lines
        // of parallel requests do not mix and each is written out before the next starts.
        std::ofstream(record_ / file, std::ios::app) << line << '\n';
    }

    // Registers the handlers. httplib tries GET patterns in the order they were added, so the
    // catch-all for files must stay last or it would hide /track and the bug-report configuration.
    void install(httplib::Server& http, const std::string& origin)
    {
        http.Get("/bugreport/BugReport.php",
                 [this, origin](const httplib::Request& request, httplib::Response& response) {
                     // Recorded before the faults are looked at, so a request answered with an
                     // injected status still appears in the log.
                     record("config-requests.log", request.target);
                     const auto faults = take_faults(request.path);
                     if (faults.contains("status")) {
                         response.status = static_cast<int>(faults.at("status"));
                         return;
                     }
                     response.set_content(R"({"version":2,"server_url":")" + origin + R"(/bugreport/upload"})",
                                          "application/json");
                 });
        http.Post("/bugreport/upload", [this](const httplib::Request& request, httplib::Response& response) {
            const auto faults = take_faults(request.path);
            // The atomic count gives parallel uploads separate folders, 1, 2 and so on. It starts
            // again with each run, so a record folder used twice has its numbers used twice.
            const auto folder = record_ / "reports" / std::to_string(++reports_);
            fs::create_directories(folder);
            std::ofstream order(folder / "parts");
            for (const auto& [name, part] : request.files) {
                // One line per part, the field name and the file name the client gave, with the
                // content kept beside it in a file named after the field.
                order << name << '\t' << part.filename << '\n';
                std::ofstream(folder / name, std::ios::binary) << part.content;
            }
            record("reports.log", folder.string());
            // An injected status changes only the answer; the report is already on disk by now,
            // unlike in the outcome handler, which drops it.
            response.status = faults.contains("status") ? static_cast<int>(faults.at("status")) : 200;
            response.set_content("ok", "text/plain");
        });
        // The maker's outcome collector: one report per line, as collectors and web servers keep them.
        http.Post("/outcome", [this](const httplib::Request& request, httplib::Response& response) {
            const auto faults = take_faults(request.path);
            if (faults.contains("delay")) {
                std::this_thread::sleep_for(std::chrono::milliseconds(faults.at("delay")));
            }
            const auto part = request.files.find("outcome");
            // Accepts a form field named "outcome" or, without one, the bare request body.
            std::string report = part != request.files.end() ? part->second.content : request.body;
            // A line break inside a report would split it into two records of the log. This test
            // comes before the injected status, so a malformed report gets 400 even while a status
            // fault is active.
            if (report.empty() || report.find_first_of("\r\n") != std::string::npos) {
                response.status = 400;
                response.set_content("one report of one line expected", "text/plain");
                return;
            }
            if (faults.contains("status")) {
                response.status = static_cast<int>(faults.at("status"));
                return;
            }
            record("outcomes.jsonl", report);
            response.set_content("ok", "text/plain");
        });
        http.Get("/track", [this](const httplib::Request& request, httplib::Response& response) {
            record("tracks.log", request.target);
            // A slow tracking server: the request is recorded at once, the page comes late.
            if (const auto faults = take_faults(request.path); faults.contains("delay")) {
                std::this_thread::sleep_for(std::chrono::milliseconds(faults.at("delay")));
            }
            response.set_content("<!doctype html><title>tracked</title>", "text/html");
        });
        http.Post("/__control/faults", [this](const httplib::Request& request, httplib::Response& response) {
            std::vector<Fault> faults;
            std::istringstream lines(request.body);
            // All rules are parsed before any is put in place, so one bad line answers 400 and
            // leaves the current faults as they were. An empty body clears them. This handler
            // never calls take_faults, so a rule for "/" cannot lock the tests out of it.
            try {
                for (std::string line; std::getline(lines, line);) {
                    if (!line.empty()) {
                        faults.push_back(parse_fault(line));
                    }
                }
            } catch (const std::exception& error) {
                response.status = 400;
                response.set_content(error.what(), "text/plain");
                return;
            }
            set_faults(std::move(faults));
            response.set_content("ok", "text/plain");
        });
        http.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            serve_file(request, response);
        });
    }

private:
    // Answers one file request in a fixed order: take the faults, log, delay, injected status,
    // look up the file, settle the version and range, then hand the body to a provider that
    // httplib calls until the length is reached or it returns false. Cut, stall, rate and corrupt
    // act inside that provider, after this method has returned.
    void serve_file(const httplib::Request& request, httplib::Response& response)
    {
        // Ranges are answered here, not by the library, so faults can bend them.
        const_cast<httplib::Request&>(request).ranges.clear();
        const auto faults = take_faults(request.path);
        const std::string range_header = request.get_header_value("Range");
        // One line holds the method, the target and the range or "-", such as "GET /files/app.7z
        // bytes=0-999". It is written before the delay, so a test can see a request that is still
        // waiting.
        record("requests.log",
               request.method + " " + request.target + " " + (range_header.empty() ? "-" : range_header));
        if (faults.contains("delay")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(faults.at("delay")));
        }
        if (faults.contains("status")) {
            response.status = static_cast<int>(faults.at("status"));
            response.set_content("<html><body>injected error</body></html>", "text/html");
            return;
        }
        // The leading slash has to go, because joining a path with an absolute one would drop the
        // root.
        const fs::path file = (root_ / request.path.substr(1)).lexically_normal();
        std::error_code error;
        // The test for ".." is on the plain text, so a file named "a..b" gets 404 as well.
        if (request.path.find("..") != std::string::npos || !fs::is_regular_file(file, error)) {
            response.status = 404;
            response.set_content("<html><body>not found</body></html>", "text/html");
            return;
        }
        const std::uint64_t size = fs::file_size(file);
        // The file's version, as a download resumed in a later run asks for it with If-Range.
        // libc++ counts file times in a 128-bit integer, which std::to_string does not take.
        const auto modified = static_cast<long long>(fs::last_write_time(file, error).time_since_epoch().count());
        std::string etag = "\"" + std::to_string(size) + "-" + std::to_string(modified) + "\"";
        // "nodes=N": a farm of N servers behind one name, each with its own ETag for the same bytes
        // (as servers that build ETags from inodes give them); requests go round the nodes.
        if (faults.contains("nodes") && faults.at("nodes") > 0) {
            const auto node = node_turn_++ % faults.at("nodes");
            etag = "\"" + std::to_string(size) + "-" + std::to_string(modified) + "-node" + std::to_string(node) + "\"";
        }
        response.set_header("ETag", etag);
        // Without If-Range the range stands. With a tag that no longer matches, the range is
        // ignored and the whole file goes out with 200, so a client cannot join parts of two
        // versions.
        const bool same_version = !request.has_header("If-Range") || request.get_header_value("If-Range") == etag;
        std::uint64_t first = 0;
        // An empty file would otherwise wrap round to the largest 64-bit number.
        std::uint64_t last = size == 0 ? 0 : size - 1;
        bool partial = false;
        if (!range_header.empty() && same_version && !faults.contains("ignore-range")) {
            unsigned long long a = 0, b = 0;
            // "bytes=900-2000" of a 1000-byte file is trimmed to 900-999. An open end such as
            // "bytes=900-" matches only one number here and is taken by the second pattern, which
            // keeps the file's last byte.
            if (std::sscanf(range_header.c_str(), "bytes=%llu-%llu", &a, &b) == 2) {
                first = a;
                last = std::min<std::uint64_t>(b, last);
                partial = true;
            } else if (std::sscanf(range_header.c_str(), "bytes=%llu-", &a) == 1) {
                first = a;
                partial = true;
            }
            // A start at or past the end cannot be answered: for 1000 bytes, "bytes=1000-" gets
            // 416 with the real size. For an empty file every range that was read ends here.
            if (partial && (first >= size || first > last)) {
                response.status = 416;
                response.set_header("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
        }
        // The bounds are inclusive, so 900-999 is 100 bytes; an empty file has both at 0 and needs
        // its own case, or it would count as 1.
        const std::uint64_t length = size == 0 ? 0 : last - first + 1;
        if (partial) {
            response.status = 206;
            response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                     std::to_string(size));
        }
        response.set_header("Accept-Ranges", "bytes");
        // The largest number stands for no cut or stall, so the comparisons and the minimum below
        // need no separate case. Both count from the start of this answer's body, not of the file:
        // with cut=1000, a range from 5000 sends bytes 5000-5999 and then breaks off.
        const std::uint64_t cut = faults.contains("cut") ? faults.at("cut") : UINT64_MAX;
        const std::uint64_t stall = faults.contains("stall") ? faults.at("stall") : UINT64_MAX;
        const std::uint64_t rate = faults.contains("rate") ? faults.at("rate") : 0;
        // Only ranged answers: a download's size request reads no more than the head.
        const auto corrupt = partial && length > 0 ? take_corruption(request.path, first, last) : std::nullopt;
        // The provider outlives this call and is stored in a copyable std::function, which a
        // stream cannot be captured into by itself; the shared pointer also closes the file once
        // the provider is gone.
        auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
        const auto started = std::chrono::steady_clock::now();
        response.set_content_provider(
            length, content_type(file),
            [stream, first, cut, stall, rate, started, corrupt](std::size_t offset, std::size_t wanted,
                                                                httplib::DataSink& sink) {
                if (offset >= cut) {
                    return false; // closes the connection mid-body
                }
                if (offset >= stall) {
                    // Ten minutes of silence, cut short when the server is told to stop.
                    for (int waited = 0; waited < 6000 && !stopping; ++waited) {
                        std::this_thread::sleep_for(100ms);
                    }
                    return false;
                }
                std::size_t count = std::min<std::size_t>(wanted, 64 * 1024);
                // Both differences are above zero, because the checks above have returned
                // otherwise. The chunk ends exactly at the fault: with cut=1000, one call sends up
                // to byte 999 and the next, at offset 1000, closes the connection.
                count = static_cast<std::size_t>(std::min<std::uint64_t>({count, cut - offset, stall - offset}));
                if (rate > 0) {
                    // Each connection keeps to its own rate: sleep until the bytes sent so far are due.
                    const auto due = started + std::chrono::duration<double>(static_cast<double>(offset) / rate);
                    std::this_thread::sleep_until(due);
                    // A chunk is at most a fiftieth of a second's bytes, 20971 at rate=1m, which
                    // keeps the flow even. The minimum of 1 keeps rates below 50 moving.
                    count = std::min<std::size_t>(count, std::max<std::uint64_t>(rate / 50, 1));
                }
                std::string buffer(count, '\0');
                stream->seekg(static_cast<std::streamoff>(first + offset));
                stream->read(buffer.data(), static_cast<std::streamsize>(count));
                // The corrupt offset counts in the file and the buffer starts at first + offset:
                // with first 1000, offset 0 and corrupt 1500, the byte at index 500 changes.
                // Flipping one bit always gives a different byte while the length stays right, so
                // only a check of the content can notice.
                if (corrupt && *corrupt >= first + offset && *corrupt < first + offset + count) {
                    buffer[*corrupt - first - offset] ^= 0x20;
                }
                // Sends what was really read, so if the file has shrunk since its size was taken,
                // the buffer's zero filling does not go out as content.
                return sink.write(buffer.data(), static_cast<std::size_t>(stream->gcount()));
            });
    }

    static std::string content_type(const fs::path& file)
    {
        const auto extension = file.extension().string();
        if (extension == ".yml" || extension == ".yaml") return "text/yaml; charset=utf-8";
        if (extension == ".html") return "text/html; charset=utf-8";
        return "application/octet-stream";
    }

    fs::path root_;
    fs::path record_;
    // Atomic because serve_file advances it without taking the mutex.
    std::atomic<std::uint64_t> node_turn_{0};
    // Guards faults_ and the appending to log files; take_faults and record each take it by
    // themselves, so neither may be called while it is held.
    std::mutex mutex_;
    std::vector<Fault> faults_;
    std::atomic<int> reports_ = 0;
};

// Global because a signal handler is a plain function and cannot capture the server.
std::unique_ptr<httplib::Server> running;

} // namespace

int main(int argc, char** argv)
{
    fs::path root = ".";
    fs::path record;
    std::string tls_cert;
    std::string tls_key;
    int port = 0;
    std::vector<Fault> faults;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string argument = argv[i];
            auto value = [&]() -> std::string {
                // Moves the loop's index on, so the value is not read as the next argument; an
                // option at the very end of the line has none and is refused.
                if (i + 1 >= argc) throw std::invalid_argument(argument + " needs a value");
                return argv[++i];
            };
            if (argument == "--root")
                root = value();
            else if (argument == "--record")
                record = value();
            else if (argument == "--port")
                port = std::stoi(value());
            else if (argument == "--fault")
                faults.push_back(parse_fault(value()));
            else if (argument == "--tls-cert")
                tls_cert = value();
            else if (argument == "--tls-key")
                tls_key = value();
            else
                throw std::invalid_argument("unknown argument " + argument);
        }
        if (tls_cert.empty() != tls_key.empty()) {
            throw std::invalid_argument("--tls-cert and --tls-key go together");
        }
    } catch (const std::exception& error) {
        std::cerr << "feed-server: " << error.what() << "\n"
                  << "usage: feed-server --root DIR [--record DIR] [--port N] [--tls-cert PEM --tls-key PEM]\n"
                  << "                   [--fault PATH:KIND[=N][*COUNT]]...\n"
                  << "  kinds: cut=BYTES stall=BYTES ignore-range status=CODE rate=BYTES/s delay=MS\n";
        return 2;
    }
    // The default lies inside the served folder, so the logs can also be fetched over HTTP, for
    // example as /.records/requests.log.
    if (record.empty()) record = root / ".records";

    if (tls_cert.empty()) {
        running = std::make_unique<httplib::Server>();
    } else {
        // SSLServer derives from httplib::Server, so everything below is the same for http and
        // https.
        auto tls = std::make_unique<httplib::SSLServer>(tls_cert.c_str(), tls_key.c_str());
        if (!tls->is_valid()) {
            std::cerr << "feed-server: cannot use the certificate " << tls_cert << " with the key " << tls_key << "\n";
            return 1;
        }
        running = std::move(tls);
    }
    httplib::Server& http = *running;
    // A stalled, delayed or rate-limited answer holds its thread the whole time, and so does an
    // open keep-alive connection, so a small pool would leave other requests waiting. httplib
    // takes ownership of the pool.
    http.new_task_queue = [] { return new httplib::ThreadPool(64); };
    http.set_keep_alive_max_count(1000);
    // Binding comes before the origin is put together, because with port 0 the system picks the
    // number. A failure of either kind ends as a port below 1 and is reported once.
    if (port == 0) {
        port = http.bind_to_any_port("127.0.0.1");
    } else if (!http.bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) {
        std::cerr << "feed-server: cannot listen on 127.0.0.1\n";
        return 1;
    }
    const std::string origin =
        (tls_cert.empty() ? "http" : "https") + std::string("://127.0.0.1:") + std::to_string(port);
    Server server(root, record);
    // The first faults are in place before the server listens, so the very first request already
    // meets them.
    server.set_faults(std::move(faults));
    server.install(http, origin);
    std::signal(SIGTERM, [](int) {
        // The flag is set before stop(), as listening ends only when the workers are done and a
        // stalled one waits for this flag.
        stopping = true;
        running->stop();
    });
    std::signal(SIGINT, [](int) {
        stopping = true;
        running->stop();
    });
    // Printed once the port is bound, so whoever started the server can read the real address from
    // this line; std::endl flushes it at once even into a pipe.
    std::cout << "feed server listening on " << origin << std::endl;
    // Blocks until a signal handler stops the server, which keeps `server` alive as long as its
    // handlers can run.
    http.listen_after_bind();
    return 0;
}
