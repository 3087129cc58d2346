/*
 * Performs one blocking HTTP exchange per call on a libcurl handle of its own, so calls share
 * nothing but the one-time library set-up. A bad header value only marks the request, and
 * `http_send` then refuses it before any transfer is made. The reply body is gathered by a
 * callback that enforces the size limit, and failures come back as text.
 */
#include "console/src/http.hpp"

#include <curl/curl.h>
#include <mutex>
#include <strings.h>

namespace vashtralen {

void http_global_init() {
    static std::once_flag once;
    // Callers that arrive together wait here until the first one has finished the set-up.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void HttpRequest::add_header(std::string name, std::string value) {
    // The bytes must be unsigned: as signed chars, 0x80-0xFF would be negative and fail the test
    // against 0x20. A line break let through would start a new header line.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) failed = true;
    headers.emplace_back(std::move(name), std::move(value));
}

bool HttpRequest::has_header(std::string_view name) const {
    // Header names don't depend on case. Sizes are compared first, so a mere prefix doesn't match
    // and no read passes the end of the view.
    for (const auto& [n, v] : headers)
        if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0)
            return true;
    return false;
}

std::string http_default_user_agent() {
    return std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
}

namespace {

struct Sink {
    std::string body;
    std::size_t limit = 0;
    bool too_long = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    // A body of exactly `limit` bytes is accepted: with a limit of 10 and 8 bytes held, a chunk of
    // 2 fits and one of 3 is refused whole.
    if (sink->body.size() + n > sink->limit) {
        sink->too_long = true;
        return 0; // aborts the transfer
    }
    sink->body.append(data, n);
    return n;
}

} // namespace

std::expected<HttpResponse, std::string> http_send(const HttpAgent& agent,
                                                   const HttpRequest& request,
                                                   const std::string* body, std::size_t max_body) {
    if (request.failed) return std::unexpected(std::string("invalid header value"));
    http_global_init();
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(std::string("cannot create a transfer"));
    Sink sink;
    sink.limit = max_body;
    curl_slist* headers = nullptr;
    // libcurl copies each line into the list, so the temporary string may go at once.
    for (const auto& [name, value] : request.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // Small bodies go out at once, without waiting for a 100-continue.
    if (body) headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for time-outs, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(agent.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_USERAGENT,
                     agent.user_agent ? agent.user_agent->c_str()
                                      : http_default_user_agent().c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (body) {
        // libcurl keeps only the pointer, so the body must live until the transfer ends. The
        // explicit size lets it hold zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    // GET is the default and POSTFIELDS already selects POST, so only other methods are set by
    // name. A POST without a body needs the size 0, or libcurl would ask its read callback for
    // data, by default standard input.
    if (request.method != "GET" && request.method != "POST")
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    else if (request.method == "POST" && !body)
        curl_easy_setopt(curl, CURLOPT_POST, 1L), curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);

    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The handle refers to this list during the transfer, so it can't be freed any earlier.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Tested before `rc`, because the aborted transfer also sets a write error that would hide the
    // real cause.
    if (sink.too_long) return std::unexpected(std::string("reply body too long"));
    if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
    // Redirects aren't followed, so a 302 is returned as an ordinary response with its status.
    if (status >= 400 && status <= 599)
        return std::unexpected("status code " + std::to_string(status));
    return HttpResponse{status, std::move(sink.body)};
}

} // namespace vashtralen
