// A small blocking HTTP(S) client over libcurl: one agent per use, an overall time-out that
// covers the whole exchange, reply statuses 400-599 as failures.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vashtralen {

// Once per process, before any thread uses the client.
void http_global_init();

struct HttpAgent {
    std::chrono::milliseconds timeout{30000};
    // Absent: the client's own default text.
    std::optional<std::string> user_agent;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // Set when a header value was refused; such a request is never sent.
    bool failed = false;

    // Header values may hold tabs, 0x20-0x7E and 0x80-0xFF; anything else marks the request
    // failed.
    void add_header(std::string name, std::string value);
    bool has_header(std::string_view name) const;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// Sends the request (with a body when given) and reads at most max_body bytes of reply.
std::expected<HttpResponse, std::string> http_send(const HttpAgent& agent,
                                                   const HttpRequest& request,
                                                   const std::string* body = nullptr,
                                                   std::size_t max_body = 10u << 20);

// The client's own user-agent text, naming it and its version.
std::string http_default_user_agent();

} // namespace vashtralen
