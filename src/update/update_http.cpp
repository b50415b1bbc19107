// The updater's HTTPS transfers over libcurl; no platform code. Https only, certificates and host
// names verified against the system store or the bundle named by SSL_CERT_FILE or CURL_CA_BUNDLE.
#include "update_http.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "unicode.hpp"

namespace morvane {
namespace {

using Handle = std::unique_ptr<CURL, void (*)(CURL*)>;

Handle new_handle(std::string_view url) {
    static std::once_flag once;
    // libcurl's global set-up must precede the first handle. call_once also makes a second thread
    // wait until the first has finished it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Handle h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return h;
    std::string address(url);
    // libcurl copies string options, so `address` may go out of scope when this function returns.
    curl_easy_setopt(h.get(), CURLOPT_URL, address.c_str());
    curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "https");
    // The scheme limit is set for redirects as well; a server that redirects to plain http ends
    // the transfer with an error.
    curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its time-outs, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_USERAGENT, "Morvane-Updater");
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 20L);
    for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
        const char* bundle = std::getenv(name);
        // The first variable that is set and not empty wins, so SSL_CERT_FILE goes before
        // CURL_CA_BUNDLE. With neither, libcurl's default certificate store applies.
        if (bundle && *bundle) {
            curl_easy_setopt(h.get(), CURLOPT_CAINFO, bundle);
            break;
        }
    }
    return h;
}

std::string_view reason_phrase(long status) {
    // Covers redirects and errors only, as download_to asks for a phrase just when the status is
    // outside 200 to 299.
    switch (status) {
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

std::string transfer_error(CURLcode code, const char* detail) {
    // The error buffer starts out empty and libcurl fills it only when it has details; otherwise
    // the general text for the code is used.
    std::string text = *detail ? detail : curl_easy_strerror(code);
    return "erro de rede: " + text;
}

struct Download {
    CURL* handle = nullptr;
    const SinkFn* sink = nullptr;
    const ChunkFn* on_chunk = nullptr;
    std::optional<uint64_t> total;
    // Stays 0 until on_body refuses an answer, which is how download_to tells a refusal from a
    // transfer that ran to its end.
    long bad_status = 0;
    // Carries the sink's own text past libcurl, which would report only a failed write.
    std::optional<std::string> sink_error;
};

// Each answer of a redirect chain brings its own headers; only the last one's length counts.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& d = *static_cast<Download*>(user);
    std::string_view line(data, size * count);
    // A status line opens each answer, so a length seen on a redirect is forgotten before the next
    // answer's headers arrive.
    if (line.starts_with("HTTP/")) d.total.reset();
    constexpr std::string_view kLength = "content-length:";
    if (line.size() > kLength.size()) {
        if (ascii_iequals(line.substr(0, kLength.size()), kLength)) {
            // The line still has its line ending: from "content-length: 1048576\r\n" the trimming
            // leaves "1048576", and the total becomes 1048576.
            std::string_view value = line.substr(kLength.size());
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                                      value.back() == '\t'))
                value.remove_suffix(1);
            uint64_t n = 0;
            // 19 digits reach at most 9,999,999,999,999,999,999, which fits in 64 bits; 20 digits
            // might not. A value that is longer, empty or not all digits leaves the total unknown
            // instead of failing the download.
            bool plain = !value.empty() && value.size() <= 19;
            for (char c : value) {
                if (c < '0' || c > '9') plain = false;
                n = n * 10 + static_cast<uint64_t>(c - '0');
            }
            if (plain) d.total = n;
        }
    }
    // libcurl aborts the transfer on any other count, so ignored lines are reported as consumed
    // too.
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& d = *static_cast<Download*>(user);
    long status = 0;
    // The status is known by the time body data arrives. Testing it here keeps an error page out
    // of the sink, and returning 0 makes libcurl stop.
    curl_easy_getinfo(d.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        d.bad_status = status;
        return 0;
    }
    const size_t n = size * count;
    // The chunk is stored before it is reported, so progress never counts bytes the sink refused.
    if (auto stored = (*d.sink)(data, n); !stored) {
        d.sink_error = std::move(stored).error();
        return 0;
    }
    (*d.on_chunk)(n, d.total);
    return n;
}

struct Text {
    std::string* body;
    std::size_t limit;
    bool too_long = false;
};

size_t on_text(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Text*>(user);
    const size_t n = size * count;
    // Checked before appending, so the body never exceeds the limit; a body of exactly `limit`
    // bytes is still accepted.
    if (t.body->size() + n > t.limit) {
        t.too_long = true;
        return 0;
    }
    t.body->append(data, n);
    return n;
}

}  // namespace

Result<FetchAnswer, std::string> fetch_text(std::string_view url, long timeout_s, std::size_t limit) {
    Handle h = new_handle(url);
    if (!h) return Err{std::string("o cliente HTTP não pôde ser criado")};
    FetchAnswer answer;
    Text text{&answer.body, limit};
    char detail[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, on_text);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &text);
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, nullptr);
    // Bounds the whole request, redirects included. libcurl reads 0 as no limit.
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(h.get(), CURLOPT_ACCEPT_ENCODING, "");
    CURLcode code = curl_easy_perform(h.get());
    // Must come before the code check: on_text's refusal makes libcurl return a write error, which
    // would hide the real reason.
    if (text.too_long) return Err{std::string("o manifesto de atualização é grande demais")};
    if (code != CURLE_OK) return Err{transfer_error(code, detail)};
    // Any status counts as an answer here, a 404 included; Updater::check decides what it means.
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

Status<std::string> download_to(std::string_view url, const SinkFn& sink, const ChunkFn& on_chunk) {
    Handle h = new_handle(url);
    if (!h) return Err{std::string("o cliente HTTP não pôde ser criado")};
    // The callbacks get a pointer to this local, and it points at the caller's functions; both are
    // needed only while curl_easy_perform runs.
    Download d{h.get(), &sink, &on_chunk};
    char detail[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &d);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &d);
    // No limit on the whole download, but a connection that stops delivering is given up.
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the line above: under 1 byte per second for 60 seconds ends the transfer,
    // while a slow download that keeps moving may take as long as it needs.
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    CURLcode code = curl_easy_perform(h.get());
    long status = d.bad_status;
    // on_body does not run for an answer without a body, so an empty 404 leaves bad_status at 0
    // and is caught by asking libcurl.
    if (code == CURLE_OK && status == 0) curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    // The order of these tests matters. A refused status and a failed sink both surface as a
    // libcurl write error, so the specific causes are reported first and the general network error
    // last. A 404 reads "404 Not Found" in the message.
    if (status != 0 && (status < 200 || status > 299))
        return Err{"`Download request failed with status: " + std::to_string(status) + " " +
                   std::string(reason_phrase(status)) + "`"};
    if (d.sink_error) return Err{std::move(*d.sink_error)};
    if (code != CURLE_OK) return Err{transfer_error(code, detail)};
    return ok_unit;
}

}  // namespace morvane
