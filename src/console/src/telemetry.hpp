// Start events and fault reports sent to the web service, and the panic hook that sends them.
#pragma once

#include "base/panic.hpp"
#include "build_config.hpp"
#include "console/src/http.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace vashtralen {

struct TelemetryEvent {
    std::string version = kProgramVersion;
    std::string event;
    std::string os;
    std::optional<std::string> error;
};

// The OS this program was built for.
const char* telemetry_os();

// The JSON body: pretty-printed, keys in field order, no trailing line feed.
std::string telemetry_body(const TelemetryEvent& event);

HttpAgent telemetry_agent();
HttpRequest telemetry_request(const std::string& base_url);
std::expected<HttpResponse, std::string> post_telemetry(const HttpAgent& agent, HttpRequest request,
                                                        const TelemetryEvent& event);

// The telemetry thread's body: the start event with the given Accept-Language text.
void telemetry_start(std::string accept_language);
// The same, synchronously, against another base address and time-out.
std::expected<HttpResponse, std::string> send_start_event(std::string accept_language,
                                                          const std::string& base_url,
                                                          std::chrono::milliseconds timeout);

// "Application panic: " and the fault text.
std::string fault_message(const PanicInfo& info);

// The process-wide panic hook: renders the fault and reports it from a detached thread.
void panic_hook(const PanicInfo& info);
void report_panic(std::string fault_text);
void telemetry_error(std::string message);
std::expected<HttpResponse, std::string> send_fault_report(std::string message,
                                                           const std::string& base_url,
                                                           std::chrono::milliseconds timeout);

// "{tag},{tag};q=0.9" from the locale text of the environment.
std::string accept_language_from_env();
// The language tag of a POSIX locale name: "en_US.UTF-8" -> "en-US".
std::string locale_tag(std::string_view locale);

} // namespace vashtralen
