/*
 * Splits a console line into Redis arguments, writes an argument back as a typed word, and judges
 * a command before it runs. The tokenizer's words feed redis_command_warning, which looks at the
 * command, its subcommand and any time-out, then answers with a verdict: plain, KEYS, to be
 * confirmed or refused. redis_script_warnings does both steps for chosen ranges of a script and
 * keeps the confirmations. Apart from a C locale created once for reading time-outs, nothing is
 * kept between calls.
 */
#include "engine/nosql/redis/cli.hpp"

#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"
#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::nosql::redis {

namespace {

constexpr std::string_view UNCLOSED = "Guillemets non fermés";

// Five bytes only: a vertical tab belongs to the word.
bool is_cli_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Two hexadecimal digits, either case, and nothing else (no sign).
bool hex_byte(std::string_view two, unsigned char& out) noexcept {
    // The end test refuses pairs such as "4g", where from_chars succeeds after one digit. The text
    // must not be empty, since front() is read.
    const auto [end, error] = std::from_chars(two.data(), two.data() + two.size(), out, 16);
    return error == std::errc() && end == two.data() + two.size() && two.front() != '-' && two.front() != '+';
}

}  // namespace

// Expects pos just past the closing quote and returns it unchanged when the line ends there or a
// blank follows. The blank is not consumed.
std::expected<std::size_t, std::string> check_after_closing_quote(std::string_view line, std::size_t pos) {
    if (pos >= line.size() || is_cli_space(line[pos])) {
        return pos;
    }
    return std::unexpected(std::string("Un guillemet fermant doit être suivi d'un espace"));
}

// Each turn of the outer loop skips blanks and builds one word, in which plain and quoted parts
// may join: ab"c d" gives abc d. A blank line gives an empty list, and a quoting error discards
// the words already read.
std::expected<std::vector<std::string>, std::string> tokenize_cli_line(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (true) {
        while (i < n && is_cli_space(line[i])) {
            ++i;
        }
        if (i >= n) {
            return words;
        }
        // A word exists from its first character on, even if that is a quote, so "" adds an empty
        // argument instead of disappearing.
        std::string word;
        bool ended = false;
        // After a closing quote at i: the word must end there.
        const auto close_quote = [&]() -> std::optional<std::string> {
            // On success this moves i past the quote and sets ended, so the break after each call
            // leaves the quoted loop and the word loop stops as well. A returned text is the error
            // to pass on.
            auto after = check_after_closing_quote(line, i + 1);
            if (!after) {
                return std::move(after.error());
            }
            i = *after;
            ended = true;
            return std::nullopt;
        };
        while (!ended && i < n) {
            const char c = line[i];
            if (c == '"') {
                ++i;
                while (true) {
                    if (i >= n) {
                        return std::unexpected(std::string(UNCLOSED));
                    }
                    const char d = line[i];
                    if (d == '\\') {
                        if (i + 1 >= n) {
                            return std::unexpected(std::string(UNCLOSED));
                        }
                        const char e = line[i + 1];
                        switch (e) {
                            // Here continue goes back to the quoted loop. A break would leave just
                            // the switch, and the code below would then add the backslash itself
                            // to the word.
                            case 'a': word += '\a'; i += 2; continue;
                            case 'b': word += '\b'; i += 2; continue;
                            case 'n': word += '\n'; i += 2; continue;
                            case 'r': word += '\r'; i += 2; continue;
                            case 't': word += '\t'; i += 2; continue;
                            case 'x':
                                // The two digits sit at i + 2 and i + 3, so both must be inside
                                // the line. In "\x4" the pair would be 4 and the closing quote,
                                // which fails: x is added, and 4 is read next as an ordinary
                                // character.
                                if (unsigned char byte = 0; i + 3 < n && hex_byte(line.substr(i + 2, 2), byte)) {
                                    word += static_cast<char>(byte);
                                    i += 4;
                                } else {
                                    word += 'x';
                                    i += 2;
                                }
                                continue;
                            default: word += e; i += 2; continue;
                        }
                    }
                    if (d == '"') {
                        if (auto refused = close_quote()) {
                            return std::unexpected(std::move(*refused));
                        }
                        break;
                    }
                    word += d;
                    ++i;
                }
            } else if (c == '\'') {
                ++i;
                while (true) {
                    if (i >= n) {
                        return std::unexpected(std::string(UNCLOSED));
                    }
                    const char d = line[i];
                    // Between single quotes \' is the sole escape. Any other backslash is kept, so
                    // 'a\n' gives three characters: a, a backslash and n.
                    if (d == '\\' && i + 1 < n && line[i + 1] == '\'') {
                        word += '\'';
                        i += 2;
                        continue;
                    }
                    if (d == '\'') {
                        if (auto refused = close_quote()) {
                            return std::unexpected(std::move(*refused));
                        }
                        break;
                    }
                    word += d;
                    ++i;
                }
            } else if (is_cli_space(c)) {
                // The blank is left in place for the skipping loop at the start of the next word.
                ended = true;
            } else {
                word += c;
                ++i;
            }
        }
        words.push_back(std::move(word));
    }
}

std::string quote_cli_arg(std::string_view word) {
    // An empty word has to be written as "", or it would vanish from the line when read back.
    if (word.empty() || !base::is_valid_utf8(word)) {
        return quote_bytes(word);
    }
    for (std::size_t i = 0; i < word.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8_char_at(word, i, cp);
        // A quote is looked for anywhere in the word, because the tokenizer opens a quoted part in
        // the middle of a word too. Blanks beyond the five the tokenizer splits on are quoted as
        // well, which makes them easier to notice.
        if (sql::scan::is_white_space(cp) || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '"' || cp == '\'') {
            return quote_bytes(word);
        }
        i += len;
    }
    return std::string(word);
}

}  // namespace ql::engine::nosql::redis

namespace ql::engine::nosql::redis {

namespace {

char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Null stands for a missing argument, and the helpers below accept it, so callers need no length
// checks. The pointer is valid as long as the vector is left unchanged.
const std::string* word_at(const std::vector<std::string>& words, std::size_t index) {
    return index < words.size() ? &words[index] : nullptr;
}

// The comparison is exact, so the word must already be in upper case like the names it is compared
// with.
bool one_of(std::string_view word, std::initializer_list<std::string_view> names) {
    for (const auto name : names) {
        if (word == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Folds A to Z alone; other bytes must be identical, so the result does not depend on the locale.
bool ascii_equal_ci(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// A missing word gives an empty text, which matches no command or subcommand name. Invalid UTF-8
// is converted first, since the result can end up in a message.
std::string command_word_upper(const std::string* word) {
    if (word == nullptr) {
        return {};
    }
    std::string text = base::is_valid_utf8(*word) ? *word : base::utf8_lossy(*word);
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// True when the time-out would block without end. A missing, unreadable or non-zero word gives
// false.
bool is_zero_timeout(const std::string* word) {
    if (word == nullptr || !base::is_valid_utf8(*word)) {
        return false;
    }
    const std::string trimmed(sql::scan::trim_white_space(*word));
    // Without the empty test, strtold would stop at the start of an empty text, which is also its
    // end, and the word would count as 0. A NUL would cut the text short for strtold.
    if (trimmed.empty() || trimmed.find('\0') != std::string::npos) {
        return false;
    }
    // The server reads a time-out with strtold in the C locale (hexadecimal, "+0", ".0e0",
    // "0x0p3" all count) and blocks for ever when the seconds times 1000, rounded up, are 0:
    // "-0.0005" blocks too. Read it the same way.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    // The locale is created on the first call and kept. If that failed, no time-out is judged to
    // be zero.
    if (c_locale == nullptr) {
        return false;
    }
    // strtold sets errno on failure but does not clear it on success, so an older ERANGE would be
    // mistaken for its own.
    errno = 0;
    char* end = nullptr;
    const long double seconds = ::strtold_l(trimmed.c_str(), &end, c_locale);
    // The whole text must be a number. ERANGE with a zero result means a value too small to
    // represent, such as 1e-9999, which is not a written zero.
    if (end != trimmed.c_str() + trimmed.size() || std::isnan(seconds) || (errno == ERANGE && seconds == 0.0L)) {
        return false;
    }
    // 0.0005 gives 0.5, rounded up to 1, so it is a real time-out. -0.0009 gives -0.9, rounded up
    // to negative zero, which compares equal to 0.
    return std::ceil(seconds * 1000.0L) == 0.0L;
}

// The first match in any letter case wins. The caller reads the word after it as the time-out.
std::optional<std::size_t> find_block_option(const std::vector<std::string>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (ascii_equal_ci(words[i], "BLOCK")) {
            return i;
        }
    }
    return std::nullopt;
}

// Judges one command already split into words. Refusals for commands that would hold the
// connection come first, then KEYS, then the commands to confirm; whatever matches nothing is
// plain. Matching uses upper-case copies, so "flushdb" and "FLUSHDB" are treated alike.
CommandVerdict redis_command_warning(const std::vector<std::string>& words) {
    using namespace verdict;
    if (words.empty()) {
        return Plain{};
    }
    const std::string command = command_word_upper(word_at(words, 0));
    const std::string sub = command_word_upper(word_at(words, 1));
    const auto refuse_zero = [&] {
        return Refuse{fmt::format(
            "{} avec un délai 0 bloquerait la console indéfiniment : indiquer un délai en secondes", command)};
    };
    // The template arrives as an argument and not as a literal, so fmt::runtime is needed to
    // format it. It takes the command, then the subcommand: "config set x y" is described with
    // (CONFIG SET).
    const auto with_sub = [&](std::string_view text) { return Confirm{fmt::format(fmt::runtime(text), command, sub)}; };

    const auto unavailable = [](std::string_view what) {
        return Refuse{fmt::format("{} n'est pas disponible dans la console (la connexion resterait bloquée)", what)};
    };
    if (one_of(command, {"SYNC", "PSYNC", "MONITOR", "SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE"})) {
        return unavailable(command);
    }
    // Replies switched off: the console would wait for each of them until its time-out.
    if (command == "CLIENT" && sub == "REPLY") {
        const std::string mode = command_word_upper(word_at(words, 2));
        // CLIENT REPLY ON is let through here and ends up plain, as it matches none of the later
        // CLIENT cases.
        if (mode == "OFF" || mode == "SKIP") {
            return unavailable(fmt::format("CLIENT REPLY {}", mode));
        }
    }
    // The time-out's place depends on the command: WAIT 1 0 has it at index 2, and WAITAOF, with
    // one more count, at index 3. A missing one is not refused.
    if (command == "WAIT") {
        return is_zero_timeout(word_at(words, 2)) ? CommandVerdict{refuse_zero()} : Plain{};
    }
    if (command == "WAITAOF") {
        return is_zero_timeout(word_at(words, 3)) ? CommandVerdict{refuse_zero()} : Plain{};
    }
    if (one_of(command, {"BLPOP", "BRPOP", "BLMOVE", "BZPOPMIN", "BZPOPMAX", "BRPOPLPUSH"})) {
        // For these the time-out is the last word, after any number of keys: BLPOP a b 0 is
        // refused. The size test keeps a command typed alone from being taken as its own time-out.
        return words.size() >= 2 && is_zero_timeout(&words.back()) ? CommandVerdict{refuse_zero()} : Plain{};
    }
    // Here the time-out comes right after the command name, ahead of the keys.
    if (one_of(command, {"BLMPOP", "BZMPOP"})) {
        return is_zero_timeout(word_at(words, 1)) ? CommandVerdict{refuse_zero()} : Plain{};
    }
    if (one_of(command, {"XREAD", "XREADGROUP"})) {
        // Without BLOCK the command is plain. If BLOCK is the last word, word_at gives null and
        // nothing is refused.
        const auto block = find_block_option(words);
        return block && is_zero_timeout(word_at(words, *block + 1)) ? CommandVerdict{refuse_zero()} : Plain{};
    }
    // KEYS has a verdict of its own, so redis_script_warnings, which looks for Confirm, does not
    // list it.
    if (command == "KEYS") {
        return Keys{};
    }
    if (command == "DEBUG") {
        return Confirm{"Commande de débogage du serveur"};
    }
    if (command == "SWAPDB") {
        return Confirm{"Échange le contenu de deux bases"};
    }
    if (command == "FLUSHDB") {
        return Confirm{"Supprime toutes les clés de la base courante"};
    }
    if (command == "FLUSHALL") {
        return Confirm{"Supprime toutes les clés de toutes les bases"};
    }
    if (command == "MIGRATE") {
        return Confirm{"Déplace des clés vers un autre serveur"};
    }
    if (command == "SHUTDOWN") {
        return Confirm{"Arrête le serveur Redis"};
    }
    if (command == "FAILOVER") {
        return Confirm{"Bascule le serveur vers un réplica"};
    }
    if (command == "SLAVEOF" || command == "REPLICAOF") {
        return Confirm{"Change la réplication du serveur"};
    }
    // From here on the subcommand decides: SCRIPT FLUSH asks for confirmation, while SCRIPT LOAD
    // falls through to the plain verdict.
    if (command == "SCRIPT" && sub == "FLUSH") {
        return Confirm{"Supprime tous les scripts Lua"};
    }
    if (command == "ACL" && one_of(sub, {"SETUSER", "DELUSER"})) {
        return with_sub("Modifie les utilisateurs ({} {})");
    }
    if (command == "CONFIG" && one_of(sub, {"SET", "REWRITE", "RESETSTAT"})) {
        return with_sub("Modifie la configuration du serveur ({} {})");
    }
    if (command == "CLIENT" && one_of(sub, {"KILL", "PAUSE"})) {
        return with_sub("Agit sur les clients connectés ({} {})");
    }
    if (command == "MODULE" && one_of(sub, {"LOAD", "LOADEX", "UNLOAD"})) {
        return with_sub("Charge ou décharge un module ({} {})");
    }
    if (command == "FUNCTION" && one_of(sub, {"DELETE", "FLUSH", "RESTORE"})) {
        return with_sub("Modifie les fonctions du serveur ({} {})");
    }
    // Unlike the groups above, any subcommand is confirmed, including those that just read, which
    // is why the text says it modifies or queries.
    if (command == "CLUSTER") {
        return with_sub("Modifie ou interroge le cluster ({} {})");
    }
    return Plain{};
}

// Returns the confirmations in the order of ranges. Each range must lie within the script, as
// substr throws when start is past the end. Plain, KEYS and refused commands add nothing.
std::vector<CommandWarning> redis_script_warnings(std::string_view script, const std::vector<StatementRange>& ranges) {
    std::vector<CommandWarning> warnings;
    for (const auto& [start, end] : ranges) {
        const std::string_view text = script.substr(start, end - start);
        auto words = tokenize_cli_line(text);
        // A line that cannot be split has no command to judge, so it is passed over and the
        // following ranges are still examined.
        if (!words) {
            continue;
        }
        // The variable has the same name as the namespace, but a name before :: is looked up among
        // namespaces and types, so verdict::Confirm still finds the type.
        if (auto verdict = redis_command_warning(*words); auto* confirm = std::get_if<verdict::Confirm>(&verdict)) {
            warnings.emplace_back(std::string(text), std::move(confirm->description));
        }
    }
    return warnings;
}

}  // namespace ql::engine::nosql::redis
