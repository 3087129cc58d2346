/*
 * Fetches a version text from the service, compares it with the program's own and sends the answer
 * through a channel. A failed request, invalid UTF-8 and a text that does not parse all give
 * false, so the receiver cannot tell a failure from being up to date.
 */
#include "console/src/version_check.hpp"

#include "build_config.hpp"
#include "console/src/http.hpp"
#include "console/src/service.hpp"
#include "console/src/utf8.hpp"

namespace vashtralen {

namespace {

constexpr std::chrono::milliseconds kTimeout{5000};

std::optional<std::uint32_t> parse_part(std::string_view p) {
    // One leading plus sign is accepted, so "+1" reads as 1, but a plus alone is refused.
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    if (p.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint64_t(c - '0');
        // Checked after each digit, so v stays within 32 bits and the next multiplication cannot
        // overflow 64.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

} // namespace

std::optional<VersionNumber> parse_version(std::string_view text) {
    std::array<std::string_view, 3> parts;
    std::size_t count = 0, start = 0;
    while (count < 3) {
        std::size_t dot = text.find('.', start);
        parts[count++] = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count < 2) return std::nullopt;
    VersionNumber v{0, 0, 0};
    for (std::size_t i = 0; i < count; ++i) {
        auto n = parse_part(parts[i]);
        if (!n) return std::nullopt;
        v[i] = *n;
    }
    return v;
}

bool newer_version_available(const std::string& base_url, std::chrono::milliseconds timeout) {
    HttpAgent agent{timeout, std::nullopt};
    HttpRequest request;
    request.url = base_url + "/version";
    auto reply = http_send(agent, request);
    if (!reply || !is_valid_utf8(reply->body)) return false;
    auto theirs = parse_version(trim_white_space(reply->body));
    auto ours = parse_version(kProgramVersion);
    // Arrays compare from the first element on, as numbers: 1.10.0 is newer than 1.9.9.
    return theirs && ours && *theirs > *ours;
}

void check_version(Sender<bool> tx, const std::string& base_url,
                   std::chrono::milliseconds timeout) {
    (void)tx.send(newer_version_available(base_url, timeout));
}

void check_version(Sender<bool> tx) {
    check_version(std::move(tx), service_base_url(), kTimeout);
}

} // namespace vashtralen
