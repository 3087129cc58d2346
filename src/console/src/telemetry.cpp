/*
 * Builds small JSON reports and posts them to the telemetry path of the service. Start events and
 * fault reports go the same way: make_event fills the event, telemetry_agent and telemetry_request
 * prepare the call, and post_telemetry serialises and sends. The send functions return the
 * outcome, while telemetry_start and telemetry_error drop it, so a failed report stays silent. A
 * panic is rendered at once and then handed through detached threads to telemetry_error.
 */
#include "console/src/telemetry.hpp"

#include "console/src/service.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

namespace vashtralen {

namespace {

constexpr std::chrono::milliseconds kTelemetryTimeout{30000};
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/91.0.4472.124 Safari/537.36";

// Leaves version at its default, kProgramVersion. With no error given, the body has no "error" key
// at all.
TelemetryEvent make_event(const char* kind, std::optional<std::string> error) {
    TelemetryEvent e;
    e.event = kind;
    e.os = telemetry_os();
    e.error = std::move(error);
    return e;
}

// A thread that cannot be started loses its report; nothing else depends on it.
template <class F>
void spawn_detached(F f) {
    // Nothing joins the thread, so f must own everything it uses.
    try {
        std::thread(thread_body(std::move(f))).detach();
    } catch (const std::system_error&) {
    }
}

} // namespace

const char* telemetry_os() {
#ifdef _WIN32
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#else
    return "linux";
#endif
}

std::string telemetry_body(const TelemetryEvent& event) {
    // The ordered variant keeps insertion order; plain nlohmann::json would sort the keys.
    nlohmann::ordered_json j;
    j["version"] = event.version;
    j["event"] = event.event;
    j["os"] = event.os;
    if (event.error) j["error"] = *event.error;
    // Invalid UTF-8 (from file names or fault texts) becomes U+FFFD instead of failing.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

HttpAgent telemetry_agent() {
    return HttpAgent{kTelemetryTimeout, std::string(kUserAgent)};
}

HttpRequest telemetry_request(const std::string& base_url) {
    HttpRequest r;
    r.method = "POST";
    // A base ending in a slash would give a double slash here.
    r.url = base_url + "/telemetry";
    return r;
}

std::expected<HttpResponse, std::string> post_telemetry(const HttpAgent& agent, HttpRequest request,
                                                        const TelemetryEvent& event) {
    std::string body;
    body.reserve(128);
    try {
        body = telemetry_body(event);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // Checked before sending, so a request already marked as failed never reaches http_send.
    if (request.failed) return std::unexpected(std::string("invalid header value"));
    // A Content-Type set by the caller wins.
    if (!request.has_header("Content-Type"))
        request.add_header("Content-Type", "application/json; charset=utf-8");
    return http_send(agent, request, &body);
}

std::expected<HttpResponse, std::string> send_start_event(std::string accept_language,
                                                          const std::string& base_url,
                                                          std::chrono::milliseconds timeout) {
    TelemetryEvent event = make_event("run", std::nullopt);
    HttpAgent agent = telemetry_agent();
    agent.timeout = timeout;
    HttpRequest request = telemetry_request(base_url);
    request.add_header("Accept-Language", std::move(accept_language));
    return post_telemetry(agent, std::move(request), event);
}

void telemetry_start(std::string accept_language) {
    (void)send_start_event(std::move(accept_language), service_base_url(), kTelemetryTimeout);
}

std::string fault_message(const PanicInfo& info) {
    return "Application panic: " + render_panic(info);
}

std::expected<HttpResponse, std::string> send_fault_report(std::string message,
                                                           const std::string& base_url,
                                                           std::chrono::milliseconds timeout) {
    TelemetryEvent event = make_event("error", std::move(message));
    HttpAgent agent = telemetry_agent();
    agent.timeout = timeout;
    return post_telemetry(agent, telemetry_request(base_url), event);
}

void telemetry_error(std::string message) {
    (void)send_fault_report(std::move(message), service_base_url(), kTelemetryTimeout);
}

void report_panic(std::string fault_text) {
    // The prefix is added here, so callers pass the bare fault text; passing the result of
    // fault_message would double it.
    std::string message = "Application panic: " + fault_text;
    spawn_detached(
        [message = std::move(message)]() mutable { telemetry_error(std::move(message)); });
}

void panic_hook(const PanicInfo& info) {
    // Rendered before the thread starts, because info is only a reference and may be gone by the
    // time the thread runs.
    std::string text = render_panic(info);
    spawn_detached([text = std::move(text)]() mutable { report_panic(std::move(text)); });
}

std::string locale_tag(std::string_view locale) {
    // Cuts the codeset and modifier: "de_DE@euro" gives "de-DE" and "C.UTF-8" gives "C". With
    // neither mark, find_first_of returns npos and the whole name stays.
    std::string tag(locale.substr(0, locale.find_first_of(".@")));
    for (char& c : tag)
        if (c == '_') c = '-';
    return tag;
}

std::string accept_language_from_env() {
    std::string tag;
    // The first variable that is set and not empty decides, even when it names no language:
    // LC_ALL=C with LANG=de_DE still ends as en-US.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            tag = locale_tag(v);
            break;
        }
    }
    // No locale, or the plain C locale, names no language: American English is assumed.
    if (tag.empty() || tag == "C" || tag == "POSIX") tag = "en-US";
    // For "de_DE.UTF-8" this gives "de-DE,de-DE;q=0.9".
    return tag + "," + tag + ";q=0.9";
}

} // namespace vashtralen
