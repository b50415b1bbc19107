// An HTTPS update server on 127.0.0.1 with a certificate from a throw-away authority, and
// minisign key pairs and signatures made with Debian's minisign tool at test time.
#pragma once

#include <httplib.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_authority.hpp"

namespace morvane::testing {

// Gives tests signed files and an HTTPS server to fetch them from. Key pairs and signatures come
// from running minisign as a child process, and the files it writes are read back and handed on as
// base64 text. The server runs on its own thread and looks each request up in a table of answers
// that a test may change meanwhile; one mutex guards that table and the request counts. Bodies go
// out in pieces, slowed down or without a length if the answer asks for it.
inline std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string to_base64(const std::string& bytes) {
    // The macro's length includes the NUL: 3 bytes encode to 4 characters, so it gives 5 and the
    // resize leaves 4.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Runs a program with its arguments, its output discarded; its exit status.
inline int run_tool(std::vector<std::string> args) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        FILE* null = std::fopen("/dev/null", "w");
        if (null) {
            ::dup2(fileno(null), 1);
            ::dup2(fileno(null), 2);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    // A program that could not be executed shows up as 127, from the child's _exit; one killed by
    // a signal gives -1, the same as a failed fork.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A minisign key pair without a password.
struct MinisignKey {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;
    // The whole file is encoded, its comment line included, not just the key itself.
    std::string pubkey;  // base64 of the public-key file, as the build compiles it

    static MinisignKey make(const std::filesystem::path& folder, const std::string& name) {
        MinisignKey k{folder / (name + ".pub"), folder / (name + ".key"), ""};
        // -f replaces files left under the same name, and -W keeps minisign from asking for a
        // password.
        if (run_tool({"minisign", "-G", "-f", "-W", "-p", k.public_file.string(), "-s",
                      k.secret_file.string()}) != 0)
            throw std::runtime_error("minisign -G failed");
        k.pubkey = to_base64(read_bytes(k.public_file));
        return k;
    }

    enum class Form { Prehashed, Legacy };

    // The base64 text of the signature file minisign writes for `file`.
    std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                     Form form = Form::Prehashed) const {
        // The signature lands beside `file`, so signing that file again, in either form, replaces
        // the earlier one.
        const auto sig = file.string() + ".minisig";
        std::vector<std::string> args{"minisign", "-S", "-s", secret_file.string(), "-m", file.string(),
                                      "-x",       sig,  "-t", trusted_comment};
        if (form == Form::Legacy) args.push_back("-l");
        if (run_tool(args) != 0) throw std::runtime_error("minisign -S failed");
        return to_base64(read_bytes(sig));
    }
};

// What the server answers for one path.
struct UpdateAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/octet-stream";
    bool chunked = false;    // no Content-Length
    int pause_every_ms = 0;  // a pause after every piece, to make a download last
};

class UpdateServer {
public:
    explicit UpdateServer(const TestCertificates& certs)
        : m_server(certs.server_cert.c_str(), certs.server_key.c_str()) {
        if (!m_server.is_valid()) throw std::runtime_error("SSL server not valid");
        m_server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        // Binding happens before the thread starts, so url() has its port as soon as the
        // constructor returns, and a failure throws while there is no thread to join.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0) throw std::runtime_error("no port");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Waits for the accept loop for 5000 sleeps of 1 ms, about five seconds at the least, then
        // goes on either way.
        for (int i = 0; i < 5000 && !m_server.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~UpdateServer() {
        // stop() makes listen_after_bind return. The join must finish before the members go,
        // because handlers use the mutex and both maps, and destroying a joinable std::thread ends
        // the process.
        m_server.stop();
        if (m_thread.joinable()) m_thread.join();
    }

    // `path` is compared exactly with the request's path, so it needs the leading slash. A new
    // answer applies to later requests; a download under way keeps its own copy.
    void set(const std::string& path, UpdateAnswer answer) {
        std::lock_guard lock(m_mutex);
        m_answers[path] = std::move(answer);
    }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(m_port) + path;
    }
    int requests(const std::string& path) const {
        std::lock_guard lock(m_mutex);
        auto it = m_counts.find(path);
        return it == m_counts.end() ? 0 : it->second;
    }

private:
    static constexpr std::size_t kPiece = 16 * 1024;

    void serve(const httplib::Request& req, httplib::Response& res) {
        UpdateAnswer a;
        {
            std::lock_guard lock(m_mutex);
            // Counted before the lookup, so requests that end in 404 are included.
            ++m_counts[req.path];
            auto it = m_answers.find(req.path);
            if (it == m_answers.end()) {
                res.status = 404;
                return;
            }
            // Copied so that the lock is released before a slow body is sent; otherwise set() and
            // requests() would block for the whole download.
            a = it->second;
        }
        res.status = a.status;
        if (a.status == 204) return;
        // Handled apart so that the providers below have at least one byte to send; `chunked` and
        // the pause have no effect here.
        if (a.body.empty()) {
            res.set_content("", a.content_type);
            return;
        }
        // httplib calls the providers after serve() has returned, so the lambdas share ownership
        // of the body.
        auto body = std::make_shared<std::string>(std::move(a.body));
        const int pause = a.pause_every_ms;
        // Sends at most kPiece bytes from `offset`: a body of 40000 bytes goes out as 16384, 16384
        // and 7232, with a pause after each, the last included. Returning false when a write fails
        // ends the transfer.
        auto piece = [body, pause](size_t offset, httplib::DataSink& sink) {
            const size_t n = std::min(kPiece, body->size() - offset);
            if (n > 0 && !sink.write(body->data() + offset, n)) return false;
            if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            return true;
        };
        if (a.chunked) {
            res.set_chunked_content_provider(a.content_type,
                                             [body, piece](size_t offset, httplib::DataSink& sink) {
                                                 // Without a Content-Length, only done() tells the
                                                 // client that the body is complete.
                                                 if (offset >= body->size()) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 return piece(offset, sink);
                                             });
        } else {
            res.set_content_provider(
                body->size(), a.content_type,
                [piece](size_t offset, size_t, httplib::DataSink& sink) { return piece(offset, sink); });
        }
    }

    httplib::SSLServer m_server;
    int m_port = 0;
    std::thread m_thread;
    // Mutable so that requests() can lock it while const.
    mutable std::mutex m_mutex;
    std::map<std::string, UpdateAnswer> m_answers;
    std::map<std::string, int> m_counts;
};

}  // namespace morvane::testing
