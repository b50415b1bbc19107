// The WebApp client over libcurl: one easy handle per request, no connection kept between
// requests, bodies streamed through callbacks so the page and the installer are never read
// past their caps.
#include "webapp.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#include "app_config.hpp"
#include "error.hpp"
#include "host.hpp"
#include "unicode.hpp"

namespace morvane {

namespace {

constexpr std::size_t kPageCap = 2 * 1024 * 1024;
constexpr uint64_t kInstallerCap = 512ULL * 1024 * 1024;
constexpr long kChunk = 256 * 1024;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr auto kRetryPause = std::chrono::milliseconds(300);
constexpr int kMaxRedirects = 5;
constexpr auto kLongLimit = std::chrono::seconds(600);
// libcurl's cap on the head of one answer, status line included.
constexpr long kHeadLimit = 300 * 1024;
constexpr std::string_view kBrokerMark = "MISSING COOKIE FOR BROKER";
constexpr std::string_view kReloadMark = "window.location.reload";
constexpr std::size_t kSmallPage = 4096;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using HeaderList = std::unique_ptr<curl_slist, ListFree>;
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

// Where a request failed: before an answer (the request) or while its body was read.
enum class FailedAt { Request, Body };

struct StreamError {
    FailedAt at = FailedAt::Request;
    std::string text;        // Request: address, ": " and the detail. Body: the detail alone.
    bool cut_short = false;  // the body ended before its announced length, without a read error
};

// Called once with the final answer's status and headers, before its body. False stops the
// transfer without reading the body; that is not an error.
using HeadFn = std::function<bool(const WebAppAnswer&)>;
// Called with each piece of the body as it arrives; false stops reading, not an error.
using DataFn = std::function<bool(const char*, std::size_t)>;

// One attempt's state, shared with the callbacks.
struct Transfer {
    const HeadFn* on_head = nullptr;
    const DataFn* on_data = nullptr;
    WebAppAnswer answer;
    bool head_given = false;
    bool stopped = false;
    // Per request of a redirect chain: whether a status line came, and where a redirect points.
    bool answered = false;
    std::optional<std::string> redirect;
    std::exception_ptr thrown;

    void next_request() {
        answer = {};
        answered = false;
        redirect.reset();
    }

    bool give_head() {
        head_given = true;
        if (!(*on_head)(answer)) {
            stopped = true;
            return false;
        }
        return true;
    }
};

long parse_status(std::string_view line) {
    // "HTTP/1.1 200 OK"
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    long code = 0;
    for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        const std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            // A new answer (an interim one before the last): start over.
            t->answered = true;
            t->answer.status = parse_status(line);
            t->answer.headers.clear();
            return n;
        }
        const std::string_view bare = trim_unicode_space(line);
        if (bare.empty()) {
            // The end of one answer's head. Interim answers, redirects and error statuses (which end
            // the transfer) are not the answer. A redirect stops here: the caller follows it.
            const long s = t->answer.status;
            if (t->head_given || s < 200 || s >= 400) return n;
            if (s >= 300) {
                if (auto location = t->answer.header("location")) {
                    t->redirect = std::move(location);
                    return 0;
                }
            }
            return t->give_head() ? n : 0;
        }
        const auto colon = bare.find(':');
        if (colon == std::string_view::npos || colon == 0) return n;
        t->answer.headers.emplace_back(ascii_lower(trim_unicode_space(bare.substr(0, colon))),
                                       std::string(trim_unicode_space(bare.substr(colon + 1))));
        return n;
    } catch (...) {
        t->thrown = std::current_exception();
        return 0;
    }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        if (!t->head_given && !t->give_head()) return 0;
        if (!(*t->on_data)(data, n)) {
            t->stopped = true;
            return 0;
        }
        return n;
    } catch (...) {
        t->thrown = std::current_exception();
        return 0;
    }
}

// Asked by libcurl often while data flows and about once a second while it waits.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

bool is_cancelled(const WebAppClient& client) {
    return client.cancelled && client.cancelled->load();
}

// The Cookie header line from the jar, or nothing when it is empty or unusable.
std::optional<std::string> cookie_line(CookieJar& jar) {
    auto guard = jar.lock();
    if (!guard || (*guard)->empty()) return std::nullopt;
    std::string line = "Cookie: ";
    bool first = true;
    for (const auto& pair : **guard) {
        if (!first) line += "; ";
        first = false;
        line += format_cookie(pair);
    }
    return line;
}

// Errors that an answer gave, or that this client chose: another attempt would end the same.
// Any failure after a status line came is final too (webapp_stream).
bool final_failure(CURLcode rc) {
    switch (rc) {
        case CURLE_HTTP_RETURNED_ERROR:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_WRITE_ERROR:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_FILESIZE_EXCEEDED:
        case CURLE_ABORTED_BY_CALLBACK: return true;
        default: return false;
    }
}

struct AttemptOutcome {
    CURLcode rc = CURLE_OK;
    std::string detail;
};

std::string scheme_of(std::string_view url) {
    return ascii_lower(url.substr(0, url.find(':')));
}

bool web_scheme(std::string_view url) {
    const std::string scheme = scheme_of(url);
    return scheme == "http" || scheme == "https";
}

// The proxy for one request, by its own scheme in any case: the scheme's variable (lower case
// first, as libcurl reads them), else ALL_PROXY; empty for none. libcurl applies NO_PROXY.
std::string proxy_for(std::string_view url) {
    const auto first_of = [](const char* lower, const char* upper) {
        auto value = env_value(lower);
        return value ? value : env_value(upper);
    };
    const std::string scheme = scheme_of(url);
    std::optional<std::string> proxy;
    if (scheme == "https") {
        proxy = first_of("https_proxy", "HTTPS_PROXY");
    } else if (scheme == "http") {
        proxy = first_of("http_proxy", "HTTP_PROXY");
    } else {
        return {};
    }
    if (!proxy) proxy = first_of("all_proxy", "ALL_PROXY");
    return proxy.value_or("");
}

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// Scheme, host and port, compared to keep cookies with the server that set them.
std::optional<std::string> origin_of(const std::string& url) {
    UrlHandle u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    const auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    const auto host = url_part(u.get(), CURLUPART_HOST);
    const auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return ascii_lower(*scheme + "://" + *host + ":" + *port);
}

// The absolute address a Location names, read against the address that answered.
std::optional<std::string> resolve_location(const std::string& from, const std::string& location) {
    UrlHandle u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_URL, location.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK) {
        return std::nullopt;
    }
    auto resolved = url_part(u.get(), CURLUPART_URL);
    if (resolved) *resolved = encode_request_address(*resolved);
    return resolved;
}

// libcurl refuses a header line past its cap (as out of memory before 8.6) and a head past
// kHeadLimit; either way the answer was too large.
bool head_too_large(CURL* h, CURLcode rc) {
#if LIBCURL_VERSION_NUM >= 0x080600
    if (rc == CURLE_TOO_LARGE) return true;
#endif
    if (rc == CURLE_OUT_OF_MEMORY) return true;
    long size = 0;
    return rc == CURLE_RECV_ERROR && curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &size) == CURLE_OK &&
           size > kHeadLimit;
}

// One request of an attempt; a redirect ends it with t.redirect set.
AttemptOutcome request_once(const WebAppClient& client, const std::string& url,
                            const std::optional<std::string>& cookies,
                            std::optional<std::chrono::milliseconds> time_left, Transfer& t) {
    Easy easy(curl_easy_init());
    if (!easy) return {CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY)};
    CURL* h = easy.get();
    char error_buffer[CURL_ERROR_SIZE] = {};

    HeaderList headers(curl_slist_append(nullptr, "Connection: close"));
    if (cookies) {
        if (curl_slist* grown = curl_slist_append(headers.get(), cookies->c_str())) {
            headers.release();
            headers.reset(grown);
        }
    }
    static const std::string agent = "Morvane/" + std::string(kProductVersion);
    const std::string proxy = proxy_for(url);

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    // Only the web's own schemes; redirects are followed by the caller, each with this handle's rules.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    // 30 s without a byte ends the read.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
    if (time_left)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, time_left->count())));
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kChunk);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Companies that inspect TLS hand out their own authority through these.
    const auto bundle = env_value("SSL_CERT_FILE") ? env_value("SSL_CERT_FILE") : env_value("CURL_CA_BUNDLE");
    if (bundle) curl_easy_setopt(h, CURLOPT_CAINFO, bundle->c_str());
    // Always named, so libcurl's own reading of the environment (which skips HTTP_PROXY) is not used.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    // A proxy's answer to CONNECT is not the WebApp's.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (client.cancelled) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, client.cancelled.get());
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode rc = curl_easy_perform(h);
    if (t.thrown) std::rethrow_exception(t.thrown);
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && (t.stopped || t.redirect))) return {CURLE_OK, {}};
    if (rc == CURLE_ABORTED_BY_CALLBACK) return {rc, std::string(kTransferCancelledText)};
    if (head_too_large(h, rc)) return {rc, "a resposta é grande demais (cabeçalhos acima do limite)"};
    std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && !web_scheme(url))
        detail = "só endereços http e https são seguidos (" + detail + ")";
    return {rc, valid_utf8(detail)};
}

// One attempt: the request and the redirects it leads to. Each request takes the proxy of its
// own scheme; cookies go only to the server the first request went to.
AttemptOutcome attempt(const WebAppClient& client, const std::string& address, RequestLength length,
                       Transfer& t) {
    std::optional<std::string> cookies;
    if (client.cookie_jar) cookies = cookie_line(*client.cookie_jar);
    const auto deadline = std::chrono::steady_clock::now() + kLongLimit;
    std::string url = encode_request_address(address);
    const auto first_origin = origin_of(url);
    for (int redirects = 0;; ++redirects) {
        std::optional<std::chrono::milliseconds> time_left;
        if (length == RequestLength::Long)
            time_left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        const bool same_server = redirects == 0 || (first_origin && origin_of(url) == first_origin);
        t.next_request();
        AttemptOutcome out = request_once(client, url, same_server ? cookies : std::nullopt, time_left, t);
        if (out.rc != CURLE_OK || !t.redirect) return out;
        if (redirects == kMaxRedirects)
            return {CURLE_TOO_MANY_REDIRECTS,
                    "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed"};
        auto next = resolve_location(url, *t.redirect);
        if (!next) return {CURLE_URL_MALFORMAT, "o servidor redirecionou para um endereço inválido"};
        url = std::move(*next);
    }
}

Result<WebAppAnswer, StreamError> webapp_stream(const WebAppClient& client, std::string_view address,
                                                RequestLength length, const HeadFn& on_head,
                                                const DataFn& on_data) {
    global_init();
    const std::string url(address);
    std::string last;
    for (int i = 0; i < 2; ++i) {
        if (i > 0) std::this_thread::sleep_for(kRetryPause);
        if (is_cancelled(client)) {
            last = url + ": " + std::string(kTransferCancelledText);
            break;
        }
        Transfer t;
        t.on_head = &on_head;
        t.on_data = &on_data;
        const AttemptOutcome out = attempt(client, url, length, t);
        if (out.rc == CURLE_OK) {
            if (!t.head_given) t.give_head();
            return std::move(t.answer);
        }
        if (t.head_given) return Err(StreamError{FailedAt::Body, out.detail, out.rc == CURLE_PARTIAL_FILE});
        last = url + ": " + out.detail;
        // Only a request that got no answer at all is worth a second one.
        if (final_failure(out.rc) || t.answered) break;
    }
    return Err(StreamError{FailedAt::Request, last});
}

// A byte no header may carry as it stands: a CR would end the Cookie line for some servers.
bool has_control_byte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

// Stores the answer's set-cookie pairs; true when one was added or changed a value. A pair that
// could not be sent back as it is, is not kept.
bool store_cookies(CookieJar& jar, const WebAppAnswer& answer) {
    auto guard = jar.lock();
    if (!guard) return false;
    auto& pairs = **guard;
    bool changed = false;
    for (const auto& [name, value] : answer.headers) {
        if (name != "set-cookie") continue;
        const std::string_view text = std::string_view(value).substr(0, value.find(';'));
        const auto eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key(trim_unicode_space(text.substr(0, eq)));
        std::string val(trim_unicode_space(text.substr(eq + 1)));
        if (has_control_byte(key) || has_control_byte(val)) continue;
        const auto found =
            std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
        if (found == pairs.end()) {
            pairs.emplace_back(std::move(key), std::move(val));
            changed = true;
        } else if (found->second != val) {
            found->second = std::move(val);
            changed = true;
        }
    }
    return changed;
}

bool is_cookie_page(std::string_view text) {
    return text.find(kBrokerMark) != std::string_view::npos ||
           (text.size() < kSmallPage && text.find(kReloadMark) != std::string_view::npos);
}

// content-length as an unsigned 64-bit decimal, a leading "+" allowed.
std::optional<uint64_t> parse_length(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

void emit_progress(Host* host, const std::string& text) {
    if (host == nullptr) return;
    try {
        host->emit("activation-step", text);
    } catch (...) {
        // Progress is a courtesy; the download goes on.
    }
}

std::string errno_text(int err) {
    return valid_utf8(std::error_code(err, std::generic_category()).message());
}

}  // namespace

std::optional<std::string> WebAppAnswer::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k == name) return v;
    }
    return std::nullopt;
}

WebAppClient new_webapp_client(std::string_view url) {
    WebAppClient client;
    client.page_url = std::string(trim_unicode_space(url));
    const std::string_view page = client.page_url;
    const std::string_view prefix = page.substr(0, page.find_first_of("?#"));
    if (prefix.ends_with('/')) {
        client.base_url = std::string(prefix);
        return client;
    }
    const auto scheme_end = prefix.find("//");
    const auto path_start =
        scheme_end == std::string_view::npos ? std::string_view::npos : prefix.find('/', scheme_end + 2);
    const auto last_slash = prefix.rfind('/');
    const bool in_path = path_start != std::string_view::npos && last_slash >= path_start;
    if (in_path && prefix.substr(last_slash + 1).find('.') != std::string_view::npos) {
        client.base_url = std::string(prefix.substr(0, last_slash + 1));
    } else {
        client.base_url = std::string(prefix) + "/";
    }
    return client;
}

Result<WebAppAnswer, std::string> webapp_get(const WebAppClient& client, std::string_view address,
                                             RequestLength length) {
    // The body is kept in memory, so it is held to the page's cap whatever the length.
    std::string body;
    const HeadFn head = [](const WebAppAnswer&) { return true; };
    const DataFn data = [&](const char* p, std::size_t n) {
        body.append(p, std::min(n, kPageCap - body.size()));
        return body.size() < kPageCap;
    };
    auto got = webapp_stream(client, address, length, head, data);
    if (!got) {
        if (got.error().at == FailedAt::Request) return Err(std::move(got.error().text));
        return Err("falha ao ler " + std::string(address) + ": " + got.error().text);
    }
    WebAppAnswer answer = std::move(got.value());
    answer.body = std::move(body);
    return answer;
}

std::string format_cookie(const std::pair<std::string, std::string>& pair) {
    return pair.first + "=" + pair.second;
}

Result<WebAppPage, std::string> fetch_page(const WebAppClient& client, std::string_view address) {
    for (int pass = 0; pass < 2; ++pass) {
        std::string raw;
        bool changed = false;
        const HeadFn head = [&](const WebAppAnswer& answer) {
            // Cookies are kept as soon as the head is in, even when the body then fails.
            if (client.cookie_jar) changed = store_cookies(*client.cookie_jar, answer);
            return true;
        };
        const DataFn data = [&](const char* p, std::size_t n) {
            raw.append(p, std::min(n, kPageCap - raw.size()));
            return raw.size() < kPageCap;
        };
        auto got = webapp_stream(client, address, RequestLength::Short, head, data);
        if (!got) {
            if (got.error().at == FailedAt::Request) return Err(std::move(got.error().text));
            return Err("falha ao ler " + std::string(address) + ": " + got.error().text);
        }
        std::string text = valid_utf8(raw);
        if (!is_cookie_page(text)) return WebAppPage{std::move(text), got->header("x-server-version")};
        if (pass > 0 || !changed) break;
    }
    return Err(std::string(address) +
               ": o broker respondeu a página de cookie e a repetição com o cookie não passou");
}

WebAppReading read_webapp(const WebAppClient& client) {
    WebAppReading reading;
    WebAppFindings from_settings;
    const std::string settings_address = client.base_url + "settings.json";
    if (auto settings = fetch_page(client, settings_address); !settings) {
        reading.source_notes.push_back("settings.json não lido — " + settings.error());
    } else if (auto manifest = parse_manifest(settings->body)) {
        from_settings.webagent_version = manifest->version;
        from_settings.manifest = std::move(*manifest);
    } else {
        reading.source_notes.push_back(
            settings_address + " respondeu, mas sem uma versão de WebAgent (agent.version) utilizável");
    }

    WebAppFindings from_page;
    if (auto page = fetch_page(client, client.page_url); !page) {
        reading.source_notes.push_back("página do WebApp não lida — " + page.error());
    } else {
        WebAppFindings from_header;
        if (page->server_version) from_header = webapp_version_from_header(*page->server_version);
        from_page = merge_findings(std::move(from_header), sniff_page(page->body));
        if (!from_page.webapp_version && !from_page.webagent_version) {
            reading.source_notes.push_back(
                "a página do WebApp respondeu, mas não cita versão de WebAgent nem do WebApp");
        }
    }
    reading.findings = merge_findings(std::move(from_settings), std::move(from_page));
    return reading;
}

Status<std::string> download_installer(const WebAppClient& client, std::string_view name,
                                       const std::filesystem::path& destination, Host* host,
                                       const AgentManifest& manifest) {
    const std::string address = client.base_url + encode_path_segment(name);
    const auto failed = [&](const std::string& why) {
        return Err("falha ao baixar " + std::string(name) + " do WebApp: " + why);
    };
    const std::string version = display_agent_version(manifest.version);

    std::ofstream file;
    std::optional<uint64_t> expected;
    std::optional<std::string> local_error;  // refusal or file error, set by the callbacks
    uint64_t done = 0;
    std::optional<uint64_t> last_mark;

    const HeadFn head = [&](const WebAppAnswer& answer) {
        const std::string type = ascii_lower(answer.header("content-type").value_or("text/plain"));
        if (trim_unicode_space(std::string_view(type).substr(0, type.find(';'))).find("html") !=
            std::string_view::npos) {
            local_error = "o servidor devolveu uma página em vez do instalador";
            return false;
        }
        if (auto length = answer.header("content-length")) expected = parse_length(*length);
        file.open(destination, std::ios::binary | std::ios::trunc);
        if (!file) {
            local_error = errno_text(errno);
            return false;
        }
        return true;
    };
    const DataFn data = [&](const char* p, std::size_t n) {
        const uint64_t room = kInstallerCap - done;
        const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(n, room));
        errno = 0;
        if (!file.write(p, static_cast<std::streamsize>(take))) {
            local_error = errno_text(errno != 0 ? errno : EIO);
            return false;
        }
        done += take;
        const uint64_t mark = expected ? done * 100 / std::max<uint64_t>(*expected, 1) : done / kMiB;
        if (mark != last_mark) {
            last_mark = mark;
            emit_progress(host, "Baixando o WebAgent " + version + " do WebApp…" +
                                    (expected ? " " + std::to_string(mark) + "%" : std::string()));
        }
        return done < kInstallerCap;
    };

    auto got = webapp_stream(client, address, RequestLength::Long, head, data);
    if (local_error) return failed(*local_error);
    // A body that stops short of its announced length is judged below by the bytes that did
    // arrive; without a length, a body cut short is a read error.
    if (!got && !(got.error().cut_short && expected)) return failed(got.error().text);
    if (!file.is_open()) return failed(errno_text(EIO));
    errno = 0;
    file.flush();
    file.close();
    if (file.fail()) return failed(errno_text(errno != 0 ? errno : EIO));
    if (expected && *expected != done) {
        return failed("download incompleto (" + std::to_string(done) + " de " + std::to_string(*expected) +
                      " bytes)");
    }
    return ok_unit;
}

}  // namespace morvane
