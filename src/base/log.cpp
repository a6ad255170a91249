// The process-wide log receiver: our own target=level filter in front of spdlog's line
// formatter, writing each finished line to "debug.log" with one write.
#include "base/log.hpp"

#include "base/fs.hpp"
#include "base/text.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ql::base {

namespace {

// One comma-separated piece of the filter, as parse_directive reads it: "net=debug" has a target,
// "debug" has none.
struct Directive {
    std::optional<std::string> target;  // none: applies to every target
    LogLevel level = LogLevel::Error;
};

// The result points into the argument and must not outlive it. Text that is all blanks gives an
// empty view.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// Only ASCII letters are lowered, so the locale has no influence. The whole word must match:
// "WARN" is a level, "warning" is not.
std::optional<LogLevel> parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lower == "trace")
        return LogLevel::Trace;
    if (lower == "debug")
        return LogLevel::Debug;
    if (lower == "info")
        return LogLevel::Info;
    if (lower == "warn")
        return LogLevel::Warn;
    if (lower == "error")
        return LogLevel::Error;
    if (lower == "off")
        return LogLevel::Off;
    return std::nullopt;
}

// Blanks, '=' and control characters are left out, so a mistyped piece is reported and does not
// become a target that nothing matches.
bool valid_target(std::string_view target) {
    return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == ':' || c == '-' || c == '.';
    });
}

// Without '=', a level name wins over a target: "debug" sets the default level, while "net" lets
// everything under net through at Trace. With '=', the split is at the first one, so "a=b=c" fails
// as an invalid level, as does "net="; "=info" lacks its target.
std::expected<Directive, std::string> parse_directive(std::string_view text) {
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) {
        if (auto level = parse_level(text)) {
            return Directive{std::nullopt, *level};
        }
        if (!valid_target(text)) {
            return std::unexpected(std::string("invalid target"));
        }
        return Directive{std::string(text), LogLevel::Trace};
    }
    const std::string_view target = trim(text.substr(0, eq));
    const std::string_view level_text = trim(text.substr(eq + 1));
    if (target.empty()) {
        return std::unexpected(std::string("missing target before `=`"));
    }
    if (!valid_target(target)) {
        return std::unexpected(std::string("invalid target"));
    }
    auto level = parse_level(level_text);
    if (!level) {
        return std::unexpected(std::string("invalid level"));
    }
    return Directive{std::string(target), *level};
}

// `target` lies under `prefix` when equal to it or continuing with "::" after it.
bool target_matches(std::string_view target, std::string_view prefix) {
    // "ql" covers "ql" and "ql::base" but not "qlx", because what follows the prefix must start
    // with "::".
    return target.starts_with(prefix) &&
           (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"));
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
    switch (level) {
        case LogLevel::Trace:
            return spdlog::level::trace;
        case LogLevel::Debug:
            return spdlog::level::debug;
        case LogLevel::Info:
            return spdlog::level::info;
        case LogLevel::Warn:
            return spdlog::level::warn;
        case LogLevel::Error:
            return spdlog::level::err;
        case LogLevel::Off:
            break;
    }
    return spdlog::level::off;
}

// Fixed-width upper-case level names, so the targets line up.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
                name = "TRACE";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = " INFO";
                break;
            case spdlog::level::warn:
                name = " WARN";
                break;
            // Any other level is shown as ERROR; colour_of has the same fallback, so text and
            // colour agree.
            default:
                name = "ERROR";
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog requires this of a custom flag, to copy it along with its formatter. There is no
    // state to carry over.
    [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

std::string_view colour_of(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "\x1b[35m";
        case spdlog::level::debug:
            return "\x1b[34m";
        case spdlog::level::info:
            return "\x1b[32m";
        case spdlog::level::warn:
            return "\x1b[33m";
        default:
            return "\x1b[31m";
    }
}
constexpr std::string_view COLOUR_RESET = "\x1b[0m";

// Holds the filter and the output of the log. The filter fields do not change after construction,
// so `enabled` reads them from any thread without a lock; `write` takes the mutex for the
// formatter and the failure flag.
class LogReceiver {
public:
    LogReceiver(int fd, bool colour, std::vector<Directive> directives)
        : fd_(fd), colour_(colour), directives_(std::move(directives)) {
        for (const auto& d : directives_) {
            if (!d.target) {
                default_level_ = d.level;  // a bare level replaces the default; the last one wins
            }
        }
        // The lowest level that any directive lets through, which relies on LogLevel rising from
        // Trace to Off. With "error,net=debug" it is Debug, so `enabled` rejects a Trace event
        // without walking the directives.
        most_verbose_ = default_level_;
        for (const auto& d : directives_) {
            most_verbose_ = std::min(most_verbose_, d.level);
        }
        // The flag must be known before set_pattern, which compiles the pattern and looks '*' up
        // at that moment. The marks %^ and %$ around it set the range that `write` colours.
        formatter_.add_flag<LevelFlag>('*');
        formatter_.set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    }

    [[nodiscard]] bool enabled(LogLevel level, std::string_view target) const noexcept {
        if (level == LogLevel::Off || level < most_verbose_) {
            return false;
        }
        LogLevel threshold = default_level_;
        std::size_t best = 0;
        bool found = false;
        for (const auto& d : directives_) {
            // The longest matching target decides, and among equal ones the last. With
            // "net=info,net::tls=trace", an event from net::tls::x uses Trace and one from
            // net::http uses Info. Bare levels are skipped, being already in default_level_.
            if (d.target && target_matches(target, *d.target) && (!found || d.target->size() >= best)) {
                threshold = d.level;
                best = d.target->size();
                found = true;
            }
        }
        return threshold != LogLevel::Off && level >= threshold;
    }

    // Does not consult the filter; log_event has done that by the time it calls this.
    void write(LogLevel level, std::string_view target, std::string_view message) noexcept {
        try {
            // Messages carry server texts (notices, errors): one record stays one line, and no
            // escape sequence reaches the terminal of whoever follows the log.
            const std::string safe = escape_controls(message);
            // The message object only refers to the target and text, so `safe` has to live until
            // the line is formatted.
            const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                                               to_spdlog(level),
                                               spdlog::string_view_t(safe.data(), safe.size()));
            spdlog::memory_buf_t line;
            // Held from formatting through writing: the formatter keeps state between calls, and
            // lines of two threads must not mix when a write is split.
            std::lock_guard lock(mutex_);
            // Besides filling `line`, this stores the offsets of the coloured part in `msg`, which
            // are read below.
            formatter_.format(msg, line);
            std::string_view text(line.data(), line.size());
            // Declared outside the branch because `text` may refer to it until write_line returns.
            std::string coloured;
            if (colour_ && msg.color_range_end > msg.color_range_start) {
                const std::string_view col = colour_of(msg.level);
                coloured.reserve(text.size() + col.size() + COLOUR_RESET.size());
                coloured.append(text.substr(0, msg.color_range_start));
                coloured.append(col);
                coloured.append(
                    text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
                coloured.append(COLOUR_RESET);
                coloured.append(text.substr(msg.color_range_end));
                text = coloured;
            }
            write_line(text);
        } catch (...) {
            // Logging never takes the program down (out of memory while formatting).
        }
    }

private:
    // Goes on after a partial write and repeats one interrupted by a signal. On any other error
    // the rest of the line is dropped. The caller must hold mutex_.
    void write_line(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::write(fd_, text.data(), text.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (!write_failed_) {
                    // Reported once per failure streak: standard error may be the terminal UI.
                    std::fprintf(stderr, "Error writing debug.log: %s\n",
                                 std::generic_category().message(errno).c_str());
                }
                write_failed_ = true;
                return;
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        // A line written whole ends the failure streak, so the next error is reported again.
        write_failed_ = false;
    }

    // Not closed by this class; init_logging closes it when its receiver is not installed.
    int fd_;
    bool colour_;
    std::vector<Directive> directives_;
    // Without a bare level in the filter, targets that no directive names log errors only.
    LogLevel default_level_ = LogLevel::Error;
    LogLevel most_verbose_ = LogLevel::Error;
    std::mutex mutex_;
    // UTC is needed because the pattern ends the time with a literal 'Z'.
    spdlog::pattern_formatter formatter_{spdlog::pattern_time_type::utc, "\n"};
    bool write_failed_ = false;
};

// The one receiver of the process, installed by init_logging and kept until exit.
std::atomic<LogReceiver*> installed_receiver{nullptr};

// The variable's text, treating unset and invalid UTF-8 alike as absent.
std::optional<std::string_view> unicode_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) {
        return std::nullopt;
    }
    // Points into the environment itself, so it is valid only while the variable is left
    // unchanged.
    return std::string_view(value);
}

std::vector<Directive> read_filter() {
    std::vector<Directive> directives;
    const std::string_view text = unicode_env(LOG_FILTER_VAR.data()).value_or("");
    std::size_t pos = 0;
    // The last piece has no comma, so `comma` becomes the text size and `pos` ends one past it,
    // which stops the loop. "info,,net=debug" gives "info", an empty piece that is skipped, and
    // "net=debug".
    while (pos <= text.size()) {
        auto comma = text.find(',', pos);
        if (comma == std::string_view::npos) {
            comma = text.size();
        }
        const std::string_view piece = trim(text.substr(pos, comma - pos));
        pos = comma + 1;
        if (piece.empty()) {
            continue;
        }
        if (auto directive = parse_directive(piece)) {
            directives.push_back(std::move(*directive));
        } else {
            // A bad piece costs only itself; the others still apply. The warning goes to standard
            // error because no receiver is installed yet.
            const std::string warning = fmt::format("ignoring `{}`: {}\n", piece, directive.error());
            std::fwrite(warning.data(), 1, warning.size(), stderr);
        }
    }
    return directives;
}

}  // namespace

// Events logged before this are dropped. A later call returns at once and leaves the log as it is,
// without emptying it again. If the folder or the file cannot be used, the process ends with
// status 1.
void init_logging() {
    if (installed_receiver.load(std::memory_order_acquire) != nullptr) {
        return;
    }
    auto folder = config_dir();
    if (!folder) {
        std::fprintf(stderr, "Could not create config directory: %s\n", folder.error().c_str());
        std::exit(1);
    }
    const auto path = *folder / "debug.log";
    // Never through a link (the mode change and the truncation would reach its target),
    // never blocking on a FIFO; only a regular file of ours is emptied and narrowed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "Error: %s\n", std::generic_category().message(errno).c_str());
        std::exit(1);
    }
    struct stat st {};
    // Checked on the open descriptor and not on the path, so the answer concerns the very file
    // that is changed below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        std::fprintf(stderr, "Error: %s is not a regular file of this user\n", path.c_str());
        std::exit(1);
    }
    // A log left by an older run may be wider open; it can hold server names and queries.
    if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        std::fprintf(stderr, "Error: %s\n", std::generic_category().message(errno).c_str());
        std::exit(1);
    }

    const auto no_colour = unicode_env("NO_COLOR");
    // Colour is on unless NO_COLOR holds some text; unset, empty and invalid UTF-8 all leave it
    // on.
    const bool colour = !no_colour || no_colour->empty();
    auto* receiver = new LogReceiver(fd, colour, read_filter());
    LogReceiver* expected = nullptr;
    // Two threads may both pass the test at the top. One installs its receiver, and the other
    // frees its own and closes its descriptor. The release order here pairs with the acquire loads
    // below, so whoever sees the pointer sees a finished object.
    if (!installed_receiver.compare_exchange_strong(expected, receiver, std::memory_order_acq_rel)) {
        delete receiver;
        ::close(fd);
    }
}

bool log_enabled(LogLevel level, std::string_view target) noexcept {
    // An installed receiver is not deleted or replaced, so the plain pointer stays valid after the
    // load.
    const LogReceiver* receiver = installed_receiver.load(std::memory_order_acquire);
    return receiver != nullptr && receiver->enabled(level, target);
}

// Applies the filter itself, so calling log_enabled first is optional and merely saves building
// the message.
void log_event(LogLevel level, std::string_view target, std::string_view message) noexcept {
    LogReceiver* receiver = installed_receiver.load(std::memory_order_acquire);
    if (receiver != nullptr && receiver->enabled(level, target)) {
        receiver->write(level, target, message);
    }
}

}  // namespace ql::base
