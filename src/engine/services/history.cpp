// History list rules, the file format and the temporary-folder fallback.
#include "engine/services/history.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "engine/services/text_fold.hpp"

namespace ql::engine::services {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view HISTORY_FILE = "history.json";
constexpr std::string_view FALLBACK_FILE = "quietLighthouse-history.json";
// 500 entries of even very long statements stay far below this.
constexpr std::size_t MAX_HISTORY_BYTES = std::size_t{64} << 20;

// CR LF pairs, then lone CRs, become LF; done in place, since most texts hold no CR.
void normalise_line_ends(std::string& sql) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < sql.size(); ++i, ++out) {
        if (sql[i] == '\r') {
            sql[out] = '\n';
            if (i + 1 < sql.size() && sql[i + 1] == '\n') {
                ++i;
            }
        } else {
            sql[out] = sql[i];
        }
    }
    sql.resize(out);
}

// The per-user folder under the temporary folder. A folder already there is used only
// when it is a real folder (not a link), ours, and closed to group and others; otherwise
// someone else prepared it and could read the history or swap the file.
std::expected<stdfs::path, std::string> private_temp_folder() {
    const char* tmp = std::getenv("TMPDIR");
    const stdfs::path base = (tmp != nullptr && *tmp != '\0') ? stdfs::path(tmp) : stdfs::path("/tmp");
    const uid_t uid = ::geteuid();
    const stdfs::path folder = base / fmt::format("quietLighthouse-{}", uid);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(std::generic_category().message(errno));
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        return std::unexpected(std::generic_category().message(errno));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 0077) != 0) {
        return std::unexpected(
            fmt::format("refusing {}: not a private folder of this user", folder.string()));
    }
    return folder;
}

// A JSON string; bytes that are not UTF-8 (pasted binary) become U+FFFD instead of
// making the file unreadable.
void append_json_string(std::string& out, std::string_view raw) {
    std::string repaired;
    if (!base::is_valid_utf8(raw)) {
        repaired = base::utf8_lossy(raw);
        raw = repaired;
    }
    out += '"';
    for (const char c : raw) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace

std::expected<stdfs::path, std::string> history_path() {
    if (auto dir = base::config_dir()) {
        return *dir / HISTORY_FILE;
    }
    auto folder = private_temp_folder();
    if (!folder) {
        return std::unexpected(std::move(folder.error()));
    }
    return *folder / FALLBACK_FILE;
}

std::expected<History, std::string> read_history(stdfs::path path) {
    History history;
    history.path = std::move(path);
    if (history.path.empty()) {
        return history;
    }
    struct stat st {};
    if (::stat(history.path.c_str(), &st) != 0 && errno == ENOENT) {
        return history;
    }
    // Only a regular file of bounded size is read: a FIFO or device planted there would
    // otherwise keep the window from ever opening.
    auto text = base::read_settings_file(history.path, MAX_HISTORY_BYTES);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    auto entries = config::history_from_json(*text);
    if (!entries) {
        return std::unexpected(std::move(entries.error()));
    }
    for (HistoryEntry& entry : *entries) {
        add_history_entry(history, std::move(entry));
    }
    return history;
}

History load_history(stdfs::path path) {
    auto read = read_history(path);
    if (!read) {
        History empty;
        empty.path = std::move(path);
        return empty;
    }
    return std::move(*read);
}

void add_history_entry(History& history, HistoryEntry entry) {
    normalise_line_ends(entry.sql);
    if (!history.entries.empty()) {
        HistoryEntry& newest = history.entries.back();
        if (newest.sql == entry.sql && newest.connection == entry.connection) {
            newest.at = entry.at;
            newest.duration_ms = entry.duration_ms;
            newest.ok = entry.ok;
            return;
        }
    }
    history.entries.push_back(std::move(entry));
    while (history.entries.size() > HISTORY_LIMIT) {
        history.entries.pop_front();
    }
}

std::string history_to_json(const History& history) {
    if (history.entries.empty()) {
        return "[]";
    }
    // Written directly rather than through a JSON tree: building the tree cost ten times
    // the text itself for a full history.
    std::string out = "[";
    for (std::size_t i = 0; i < history.entries.size(); ++i) {
        const HistoryEntry& entry = history.entries[i];
        out += i == 0 ? "\n  {\n    \"sql\": " : ",\n  {\n    \"sql\": ";
        append_json_string(out, entry.sql);
        out += ",\n    \"connection\": ";
        append_json_string(out, entry.connection);
        fmt::format_to(std::back_inserter(out),
                       ",\n    \"at\": {},\n    \"duration_ms\": {},\n    \"ok\": {}\n  }}", entry.at,
                       entry.duration_ms, entry.ok);
    }
    out += "\n]";
    return out;
}

std::expected<void, std::string> save_history(const History& history) {
    if (history.path.empty()) {
        return std::unexpected(std::string("no history file"));
    }
    return base::write_atomic(history.path, history_to_json(history));
}

bool history_entry_matches(const HistoryEntry& entry, const std::vector<std::string>& words) {
    if (words.empty()) {
        return true;
    }
    std::string text = entry.sql;
    text += '\n';
    text += entry.connection;
    const std::string haystack = lower_case(text);
    return std::all_of(words.begin(), words.end(), [&haystack](const std::string& word) {
        return haystack.find(word) != std::string::npos;
    });
}

}  // namespace ql::engine::services
