// Process-wide structured logging: events with a level and a target (the module path,
// e.g. "quietLighthouse::gui") go to "debug.log" in the configuration folder, filtered by
// the QUIETLIGHTHOUSE_LOG directives. Before init_logging() every event is dropped.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace ql::base {

enum class LogLevel { Trace, Debug, Info, Warn, Error, Off };

// Name of the environment variable that holds the comma-separated filter directives.
inline constexpr std::string_view LOG_FILTER_VAR = "QUIETLIGHTHOUSE_LOG";

// Opens (truncating) "debug.log" in config_dir() and installs the filter and writer.
// Call at most once, first thing in the window and terminal modes. When the folder or
// the file cannot be had it prints the reason on standard error and exits with status 1.
void init_logging();

// True when an event of this level and target would be written.
[[nodiscard]] bool log_enabled(LogLevel level, std::string_view target) noexcept;

// Writes one already formatted event (no-op when filtered out or before init_logging).
void log_event(LogLevel level, std::string_view target, std::string_view message) noexcept;

template <typename... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (log_enabled(level, target)) {
        log_event(level, target, fmt::format(format, std::forward<Args>(args)...));
    }
}

template <typename... Args>
void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(LogLevel::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(LogLevel::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(LogLevel::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(LogLevel::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(LogLevel::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace ql::base
