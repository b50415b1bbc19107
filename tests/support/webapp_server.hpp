// An in-process WebApp server on 127.0.0.1 for tests: settings.json, the page with its
// x-server-version header, installers, cookies, the broker's cookie page, and a request log.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace morvane::test {

// One answer the server gives for a path.
struct ServedAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/octet-stream";
    // The content-length to announce in place of the body's real size (a wrong one on purpose).
    // When it exceeds what is sent, the connection closes after the body.
    std::optional<uint64_t> content_length;
    // Send the body chunked, without any content-length.
    bool chunked = false;
    // With `chunked`: cut the connection once this many bytes went out, before the last chunk.
    std::optional<uint64_t> cut_after;
    // Make a body of this many bytes on the fly in place of `body` (for very large installers).
    std::optional<uint64_t> generated_size;
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers, in order
    // Runs before each piece of the body is sent, with its offset: a test holds a download open
    // with it. Runs on the server's thread, without the server's lock.
    std::function<void(uint64_t)> before_piece;
};

// Bodies are written in pieces of this size.
inline constexpr uint64_t kServeChunk = 64 * 1024;

// The byte at `offset` of a generated body, so tests can check what arrived.
inline char generated_byte(uint64_t offset) {
    return static_cast<char>('a' + offset % 26);
}

// How the broker in front of the WebApp treats requests that lack its cookie.
enum class BrokerMode {
    Off,
    SetsCookie,   // cookie page with set-cookie until the cookie comes back, then the content
    NoSetCookie,  // cookie page without set-cookie until the cookie comes back
    Stubborn,     // cookie page with set-cookie on every request, cookie or not
};

inline constexpr std::string_view kBrokerPage =
    "<html><body>MISSING COOKIE FOR BROKER<script>window.location.reload()</script></body></html>";

struct LoggedRequest {
    std::string method;
    std::string path;                                          // decoded, without the query
    std::string target;                                        // as the request line carried it
    std::vector<std::pair<std::string, std::string>> headers;  // as received

    // The first value of the header (name compared without case), or none.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers) {
            if (std::equal(k.begin(), k.end(), name.begin(), name.end(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                })) {
                return v;
            }
        }
        return std::nullopt;
    }
};

class WebAppServer {
public:
    // The page lives at `page_path`; settings.json and installers sit in the page's folder.
    // `start_wait` bounds the wait for the accept loop.
    explicit WebAppServer(std::string page_path = "/webapp/",
                          std::chrono::milliseconds start_wait = std::chrono::seconds(5))
        : m_page_path(std::move(page_path)) {
        m_folder = m_page_path.substr(0, m_page_path.rfind('/') + 1);
        m_server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        m_server.set_keep_alive_max_count(1);
        const int port = m_server.bind_to_any_port("127.0.0.1");
        if (port <= 0) throw std::runtime_error("WebAppServer: cannot bind 127.0.0.1");
        m_port = static_cast<uint16_t>(port);
        m_thread = std::thread([this] {
            m_server.listen_after_bind();
            m_listen_ended = true;
        });
        // stop() is a no-op until the accept loop runs, so wait for it (bounded).
        for (auto end = std::chrono::steady_clock::now() + start_wait;
             !m_server.is_running() && !m_listen_ended && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!m_server.is_running()) {
            // The thread uses this object: it must be gone before the constructor throws. A loop
            // that starts late is stopped as soon as it runs.
            for (int i = 0; i < 10000 && !m_listen_ended; ++i) {
                m_server.stop();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            m_server.stop();
            m_thread.join();
            throw std::runtime_error("WebAppServer: accept loop did not start");
        }
    }

    ~WebAppServer() {
        m_server.stop();
        if (m_thread.joinable()) m_thread.join();
    }

    WebAppServer(const WebAppServer&) = delete;
    WebAppServer& operator=(const WebAppServer&) = delete;

    uint16_t port() const { return m_port; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string page_url() const { return origin() + m_page_path; }
    std::string base_url() const { return origin() + m_folder; }
    std::string settings_path() const { return m_folder + "settings.json"; }
    std::string installer_path(std::string_view name) const { return m_folder + std::string(name); }

    // The settings.json body; none answers 404.
    void set_settings(std::optional<std::string> body) {
        if (!body) return remove_answer(settings_path());
        ServedAnswer a;
        a.body = std::move(*body);
        a.content_type = "application/json";
        set_answer(settings_path(), std::move(a));
    }

    void set_page(std::string body, std::string content_type = "text/html; charset=utf-8") {
        ServedAnswer a;
        a.body = std::move(body);
        a.content_type = std::move(content_type);
        set_answer(m_page_path, std::move(a));
    }

    // The x-server-version header of the page; none leaves it out.
    void set_server_version(std::optional<std::string> value) {
        std::lock_guard lock(m_mutex);
        m_server_version = std::move(value);
    }

    void add_installer(std::string_view name, std::string bytes,
                       std::string content_type = "application/octet-stream",
                       std::optional<uint64_t> announced_length = std::nullopt) {
        ServedAnswer a;
        a.body = std::move(bytes);
        a.content_type = std::move(content_type);
        a.content_length = announced_length;
        set_answer(installer_path(name), std::move(a));
    }

    // Any answer for an exact path (the query is not part of it).
    void set_answer(std::string path, ServedAnswer answer) {
        std::lock_guard lock(m_mutex);
        m_answers[std::move(path)] = std::move(answer);
    }

    void remove_answer(const std::string& path) {
        std::lock_guard lock(m_mutex);
        m_answers.erase(path);
    }

    // A set-cookie header sent with every answer (for example "SID=1; Path=/").
    void add_set_cookie(std::string value) {
        std::lock_guard lock(m_mutex);
        m_set_cookies.push_back(std::move(value));
    }

    // Put the broker in front of every path; its cookie is `name`=`value`.
    void set_broker(BrokerMode mode, std::string name = "BROKERID", std::string value = "b1",
                    std::string page = std::string(kBrokerPage)) {
        std::lock_guard lock(m_mutex);
        m_broker = mode;
        m_broker_cookie = {std::move(name), std::move(value)};
        m_broker_page = std::move(page);
    }

    // The next `count` requests for `path` get their headers and then a cut connection.
    void cut_next(std::string path, int count) {
        std::lock_guard lock(m_mutex);
        m_cuts[std::move(path)] = count;
    }

    std::vector<LoggedRequest> requests() const {
        std::lock_guard lock(m_mutex);
        return m_log;
    }

    std::vector<LoggedRequest> requests_to(std::string_view path) const {
        std::lock_guard lock(m_mutex);
        std::vector<LoggedRequest> out;
        for (const auto& r : m_log) {
            if (r.path == path) out.push_back(r);
        }
        return out;
    }

    void clear_requests() {
        std::lock_guard lock(m_mutex);
        m_log.clear();
    }

private:
    bool has_broker_cookie(const httplib::Request& req) const {
        const std::string wanted = m_broker_cookie.first + "=" + m_broker_cookie.second;
        for (std::size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
            const std::string header = req.get_header_value("Cookie", i);
            std::size_t pos = 0;
            while (pos <= header.size()) {
                std::size_t end = header.find(';', pos);
                if (end == std::string::npos) end = header.size();
                std::string pair = header.substr(pos, end - pos);
                pair.erase(0, pair.find_first_not_of(' '));
                if (pair == wanted) return true;
                pos = end + 1;
            }
        }
        return false;
    }

    void answer(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(m_mutex);
        LoggedRequest logged{req.method, req.path, req.target, {}};
        for (const auto& [k, v] : req.headers) {
            // httplib adds these itself; they were not sent by the client.
            if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
            logged.headers.emplace_back(k, v);
        }
        m_log.push_back(std::move(logged));

        for (const auto& c : m_set_cookies) res.set_header("Set-Cookie", c);

        if (m_broker != BrokerMode::Off && (m_broker == BrokerMode::Stubborn || !has_broker_cookie(req))) {
            if (m_broker != BrokerMode::NoSetCookie) {
                res.set_header("Set-Cookie",
                               m_broker_cookie.first + "=" + m_broker_cookie.second + "; Path=/");
            }
            res.status = 200;
            res.set_content(m_broker_page, "text/html; charset=utf-8");
            return;
        }

        if (auto cut = m_cuts.find(req.path); cut != m_cuts.end() && cut->second > 0) {
            --cut->second;
            res.status = 200;
            // Headers go out, then the provider refuses, which closes the connection.
            res.set_content_provider(1024, "application/octet-stream",
                                     [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }

        const auto found = m_answers.find(req.path);
        if (found == m_answers.end()) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        const ServedAnswer& a = found->second;
        res.status = a.status;
        if (req.path == m_page_path && m_server_version)
            res.set_header("x-server-version", *m_server_version);
        for (const auto& [k, v] : a.headers) res.set_header(k, v);
        serve_body(a, res);
    }

    static void serve_body(const ServedAnswer& a, httplib::Response& res) {
        const uint64_t real = a.generated_size ? *a.generated_size : a.body.size();
        // The provider copies what it needs so it outlives later changes to the answers.
        auto bytes = [body = a.body, generated = a.generated_size.has_value(), hook = a.before_piece](
                         uint64_t offset, uint64_t n) {
            if (hook) hook(offset);
            if (!generated) return body.substr(offset, n);
            std::string chunk(n, '\0');
            for (uint64_t i = 0; i < n; ++i) chunk[i] = generated_byte(offset + i);
            return chunk;
        };
        if (a.chunked) {
            res.set_chunked_content_provider(
                a.content_type, [bytes, real, cut = a.cut_after](size_t offset, httplib::DataSink& sink) {
                    if (cut && offset >= *cut) return false;
                    if (offset >= real) {
                        sink.done();
                        return true;
                    }
                    const uint64_t end = cut ? std::min(real, *cut) : real;
                    const std::string chunk = bytes(offset, std::min(kServeChunk, end - offset));
                    return sink.write(chunk.data(), chunk.size());
                });
            return;
        }
        if (!a.content_length && !a.generated_size && !a.before_piece) {
            res.set_content(a.body, a.content_type);
            return;
        }
        const uint64_t announced = a.content_length.value_or(real);
        res.set_content_provider(
            announced, a.content_type, [bytes, real](size_t offset, size_t length, httplib::DataSink& sink) {
                // Past the real body: refuse, which cuts the connection short.
                if (offset >= real) return false;
                const std::string chunk =
                    bytes(offset, std::min({kServeChunk, real - offset, static_cast<uint64_t>(length)}));
                return sink.write(chunk.data(), chunk.size());
            });
    }

    std::string m_page_path;
    std::string m_folder;
    httplib::Server m_server;
    uint16_t m_port = 0;
    std::atomic<bool> m_listen_ended{false};
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::map<std::string, ServedAnswer> m_answers;
    std::optional<std::string> m_server_version;
    std::vector<std::string> m_set_cookies;
    BrokerMode m_broker = BrokerMode::Off;
    std::pair<std::string, std::string> m_broker_cookie;
    std::string m_broker_page;
    std::map<std::string, int> m_cuts;
    std::vector<LoggedRequest> m_log;
};

}  // namespace morvane::test
