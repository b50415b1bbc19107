// One activation's HTTP client for one WebApp: reading its settings and page, and
// downloading the installer it offers.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentver.hpp"
#include "app_state.hpp"
#include "result.hpp"

namespace morvane {

class Host;

// The cookies the server has set, in the order they first arrived. A holder that fails leaves
// the jar unusable; requests then go without cookies.
using CookieJar = PoisonMutex<std::vector<std::pair<std::string, std::string>>>;

struct WebAppClient {
    std::string base_url;  // the folder of the page, ending with "/"
    std::string page_url;  // the environment's url, trimmed
    // The transport settings are fixed in the implementation: every request makes its own
    // handle, so there is no connection to keep between requests.
    std::shared_ptr<CookieJar> cookie_jar = std::make_shared<CookieJar>();
    // Raised when the program closes: no request starts after it, and one under way ends within
    // about a second instead of running to its time-out. None: requests always run.
    std::shared_ptr<const std::atomic<bool>> cancelled;
};

// Why a request of a cancelled client ended.
inline constexpr std::string_view kTransferCancelledText =
    "o programa está sendo fechado; a transferência foi interrompida";

struct WebAppPage {
    std::string body;
    std::optional<std::string> server_version;  // the x-server-version header
};

struct WebAppReading {
    WebAppFindings findings;
    std::vector<std::string> source_notes;  // at most two
};

// One answer with a success status, as webapp_get gives it.
struct WebAppAnswer {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
    std::string body;

    // The first header of this name (lower-case), if any.
    std::optional<std::string> header(std::string_view name) const;
};

enum class RequestLength { Short, Long };

[[nodiscard]] WebAppClient new_webapp_client(std::string_view url);

// A file name as one path segment: every byte outside the unreserved set percent-encoded, so
// the file offered is the file fetched.
[[nodiscard]] std::string encode_path_segment(std::string_view name);

// The address as a request line may carry it: bytes after the host that may not stand there are
// percent-encoded; what is already percent-encoded, the scheme and the host stay as they are.
[[nodiscard]] std::string encode_request_address(std::string_view address);

// GET with one retry after 300 ms on transport failures only; HTTP errors end at once. The body
// is kept in memory, so at most its first 2 MiB are read; downloads stream instead.
[[nodiscard]] Result<WebAppAnswer, std::string> webapp_get(const WebAppClient& client,
                                                           std::string_view address, RequestLength length);

[[nodiscard]] std::string format_cookie(const std::pair<std::string, std::string>& pair);

[[nodiscard]] Result<WebAppPage, std::string> fetch_page(const WebAppClient& client,
                                                         std::string_view address);

// Never fails: each unreadable source becomes one note.
[[nodiscard]] WebAppReading read_webapp(const WebAppClient& client);

// Streams base_url + name to `destination`, emitting "activation-step" progress texts through
// `host` (may be null). A partial file stays on error; the caller removes it.
[[nodiscard]] Status<std::string> download_installer(const WebAppClient& client, std::string_view name,
                                                     const std::filesystem::path& destination, Host* host,
                                                     const AgentManifest& manifest);

}  // namespace morvane
