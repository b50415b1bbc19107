// The updater's HTTPS transfers: a GET of a small text and a streamed download.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace morvane {

// Called for every received chunk: its length and the answer's Content-Length, if any.
using ChunkFn = std::function<void(std::size_t length, std::optional<uint64_t> total)>;

// Streams `url` (https only) into `sink`, reporting each chunk; a status other than success ends
// it with "`Download request failed with status: …`", a sink's error with that error's text.
using SinkFn = std::function<Status<std::string>(const char* data, std::size_t length)>;
[[nodiscard]] Status<std::string> download_to(std::string_view url, const SinkFn& sink,
                                              const ChunkFn& on_chunk);
// GET with a time-out; the status and at most `limit` bytes of body.
struct FetchAnswer {
    long status = 0;
    std::string body;
};
[[nodiscard]] Result<FetchAnswer, std::string> fetch_text(std::string_view url, long timeout_s,
                                                          std::size_t limit);

}  // namespace morvane
