/*
 * Turns typed folder paths into one normal form and edits the folders of an AppConfig through it.
 * No folder object is stored: the set of folders is worked out again from config.folders and the
 * connections' own folder texts, with ancestors added. Text passes through validate_folder_path
 * before it is compared, so the later steps can treat paths as plain strings split by "/". The
 * editing functions normalise their arguments, check them against the derived set, and write to
 * the config last, so a refusal leaves it as it was. The tree is built from the same derived set
 * and refers to connections by index.
 */
#include "engine/config/folders.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <numeric>
#include <set>
#include <utility>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace ql::engine::config {

namespace {

// Both ends belong to the range, so a single character is written as {c, c}.
struct CodePointRange {
    char32_t first;
    char32_t last;
};

// Format and zero-width characters that would let two folder names look identical.
constexpr CodePointRange invisible_ranges[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// Characters that draw as nothing although they are not White_Space.
constexpr char32_t blank_fillers[] = {0x034F, 0x115F, 0x1160, 0x2800, 0x3164, 0xFFA0};

// Tab and newline count as control characters here although Unicode also calls them white space,
// so a path ending in a tab is refused rather than trimmed.
bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool is_invisible(char32_t c) {
    return std::any_of(std::begin(invisible_ranges), std::end(invisible_ranges),
                       [c](const CodePointRange& r) { return c >= r.first && c <= r.last; });
}

// Tests the Unicode White_Space property, which covers more than ASCII: U+00A0 and U+3000 are
// trimmed from a segment just like a plain space.
bool is_white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

// Meant for a whole segment at once: a filler next to a visible character is accepted, and a
// segment made of nothing but blanks is refused.
bool is_blank(char32_t c) {
    return is_white_space(c) ||
           std::find(std::begin(blank_fillers), std::end(blank_fillers), c) != std::end(blank_fillers);
}

// Ill-formed UTF-8 is read as U+FFFD, so every text below is a valid scalar sequence.
icu::UnicodeString from_utf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// moveIndex32 steps over a surrogate pair as one unit, so each element is one scalar value and the
// size of the result can be held against max_folder_name_chars. The UTF-16 length reserved is an
// upper bound.
std::u32string to_u32(const icu::UnicodeString& text) {
    std::u32string out;
    out.reserve(static_cast<std::size_t>(text.length()));
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        out.push_back(static_cast<char32_t>(text.char32At(i)));
    }
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()),
                                  static_cast<int32_t>(text.size()))
        .toUTF8String(out);
    return out;
}

// The root locale keeps the result the same whatever the user's language. Under Turkish rules "I"
// would lower to a dotless i, and two names could clash on one machine and not on another.
std::string lower_case(std::string_view text) {
    std::string out;
    from_utf8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

icu::UnicodeString to_nfc(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        // ICU's data is linked in, so this cannot happen short of a broken install; the
        // unnormalised text is still a usable path.
        return text;
    }
    icu::UnicodeString out = nfc->normalize(text, status);
    return U_SUCCESS(status) ? out : text;
}

// The test on out stands for "not the first segment". It works because validate_folder_path yields
// no empty segment; an empty first one would lose its separator.
std::string join_segments(const std::vector<std::string>& segments) {
    std::string out;
    for (const auto& segment : segments) {
        if (!out.empty()) {
            out += '/';
        }
        out += segment;
    }
    return out;
}

// In normal form this is the number of levels minus one: "a/b/c" has two slashes and three levels.
std::size_t slash_count(std::string_view path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

std::string levels_message() {
    return "Un dossier ne peut pas être imbriqué sur plus de " + std::to_string(max_folder_depth) +
           " niveaux";
}

std::string missing_folder_message(std::string_view path) {
    return "Le dossier « " + std::string(path) + " » n'existe pas";
}

// The list must be in byte order, as all_folders returns it, or the binary search can miss
// entries. The match is exact, so "a" does not find "A".
bool contains(const std::vector<std::string>& sorted, std::string_view path) {
    return std::binary_search(sorted.begin(), sorted.end(), path, std::less<>{});
}

// The explicit folders that validate, in normal form, list order kept.
std::vector<std::string> normalized_explicit_folders(const AppConfig& config) {
    std::vector<std::string> out;
    out.reserve(config.folders.size());
    for (const auto& entry : config.folders) {
        // An entry that fails validation is skipped. Since rewrite_folders starts from this list,
        // a delete or a move also drops such entries from config.folders.
        if (auto normal = normalize_folder_path(entry)) {
            out.push_back(std::move(*normal));
        }
    }
    return out;
}

// Rewrites the explicit folders, dropping empty results and repeats (the first one wins).
template <typename Rewrite>
std::vector<std::string> rewrite_folders(const AppConfig& config, Rewrite rewrite) {
    std::vector<std::string> out;
    std::set<std::string, std::less<>> seen;
    for (auto& folder : normalized_explicit_folders(config)) {
        std::string next = rewrite(folder);
        // An empty result means the folder dissolved into the root, which is not listed. Repeats
        // arise when a rewritten path lands on a folder already present, and the set catches them
        // without disturbing the list order.
        if (!next.empty() && seen.insert(next).second) {
            out.push_back(std::move(next));
        }
    }
    return out;
}

// Both maps are keyed by the parent's path, with the empty string for the root. The config is held
// by reference and must outlive the index.
struct TreeIndex {
    std::map<std::string, std::vector<std::string>, std::less<>> child_folders;
    std::map<std::string, std::vector<std::size_t>, std::less<>> folder_connections;
    const AppConfig& config;
};

// Stable sort by compare_folder_names on each item's name, lower-casing each name once.
template <typename T, typename NameOf>
void sort_by_name(std::vector<T>& items, NameOf name_of) {
    std::vector<std::pair<std::string, std::string>> keys;  // lower-case form, name
    keys.reserve(items.size());
    for (const auto& item : items) {
        std::string name(name_of(item));
        // std::move only forms a reference here; the text is moved when the pair is built, after
        // lower_case has read it.
        keys.emplace_back(lower_case(name), std::move(name));
    }
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Positions are sorted instead of items, so the keys stay aligned with them. Comparing pairs
    // looks at the lower-case form and then the spelling, and equal names keep their incoming
    // order.
    std::stable_sort(order.begin(), order.end(),
                     [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<T> sorted;
    sorted.reserve(items.size());
    for (std::size_t i : order) {
        // Each position occurs once in order, so no item is moved from twice.
        sorted.push_back(std::move(items[i]));
    }
    items = std::move(sorted);
}

// Builds the node for path and recurses into its child folders. The recursion stops at folders
// with no entry in child_folders, and the depth limit on valid paths keeps it to max_folder_depth
// levels below the root.
FolderNode build_node(const TreeIndex& index, std::string path) {
    FolderNode node;
    // The name has to be taken before path is moved into the node on the next line.
    node.name = folder_leaf_name(path);
    node.path = std::move(path);
    if (auto it = index.child_folders.find(node.path); it != index.child_folders.end()) {
        // The index is const, so the list is copied; the copy can then be sorted and its strings
        // moved into the recursive calls.
        std::vector<std::string> children = it->second;
        // Siblings share the same parent, so the last segment alone decides their order.
        sort_by_name(children, [](const std::string& child) { return folder_leaf_name(child); });
        for (auto& child : children) {
            node.children.push_back(build_node(index, std::move(child)));
        }
    }
    if (auto it = index.folder_connections.find(node.path); it != index.folder_connections.end()) {
        node.connections = it->second;
        sort_by_name(node.connections,
                     [&index](std::size_t i) { return std::string_view(index.config.connections[i].name); });
    }
    return node;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> validate_folder_path(std::string_view path) {
    // The character checks read the text before normalising and trimming, so an unwanted character
    // at the edge of a segment is still seen.
    const std::u32string raw = to_u32(from_utf8(path));
    if (std::any_of(raw.begin(), raw.end(), is_control)) {
        return std::unexpected(std::string("Le nom du dossier contient un caractère de contrôle"));
    }
    if (std::any_of(raw.begin(), raw.end(), is_invisible)) {
        return std::unexpected(std::string("Le nom du dossier contient un caractère invisible"));
    }

    // Composing before the split makes the length limit count composed characters: "e" followed by
    // U+0301 counts as one.
    const std::u32string text = to_u32(to_nfc(from_utf8(path)));
    std::vector<std::u32string> pieces;
    std::size_t start = 0;
    // The bound is inclusive so that the piece after the last slash is handled too. For "a/" (size
    // 2) start goes 0, 2, 3: the pass at 2 finds an empty piece, drops it, and 3 ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find(U'/', start);
        if (end == std::u32string::npos) {
            end = text.size();
        }
        std::size_t first = start;
        std::size_t last = end;
        while (first < last && is_white_space(text[first])) {
            ++first;
        }
        while (last > first && is_white_space(text[last - 1])) {
            --last;
        }
        // Pieces that are empty after trimming vanish, so " a / /b/" gives "a" and "b", and they
        // do not count towards the depth.
        if (first < last) {
            pieces.push_back(text.substr(first, last - first));
        }
        start = end + 1;
    }

    if (pieces.size() > max_folder_depth) {
        return std::unexpected(levels_message());
    }
    std::vector<std::string> segments;
    segments.reserve(pieces.size());
    for (const auto& piece : pieces) {
        // Only the exact names are refused, after trimming: " .. " fails while "..." is an
        // ordinary name.
        if (piece == U"." || piece == U"..") {
            return std::unexpected(std::string("« . » et « .. » ne sont pas des noms de dossier valides"));
        }
        // Trimming has already removed plain white space at the ends, so what fails here starts
        // and ends with a filler character such as U+3164.
        if (std::all_of(piece.begin(), piece.end(), is_blank)) {
            return std::unexpected(std::string("Le nom du dossier doit contenir un caractère visible"));
        }
        // The size is in scalar values and not bytes, so 128 two-byte letters still fit.
        if (piece.size() > max_folder_name_chars) {
            return std::unexpected("Un nom de dossier ne peut pas dépasser " +
                                   std::to_string(max_folder_name_chars) + " caractères");
        }
        segments.push_back(to_utf8(piece));
    }
    return segments;
}

std::expected<std::string, std::string> normalize_folder_path(std::string_view path) {
    auto segments = validate_folder_path(path);
    if (!segments) {
        return std::unexpected(std::move(segments.error()));
    }
    if (segments->empty()) {
        return std::unexpected(std::string("Le nom du dossier est vide"));
    }
    return join_segments(*segments);
}

// "Beta" and "beta" tie in lower case, so the bytes of the spelling decide and "Beta" comes first.
// sort_by_name applies the same order through its key pairs, so the two must change together.
std::strong_ordering compare_folder_names(std::string_view a, std::string_view b) {
    if (auto order = lower_case(a) <=> lower_case(b); order != 0) {
        return order;
    }
    return a <=> b;
}

// A top-level folder gives the empty string, which is what ends the upward walks in this code.
std::string parent_folder(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string folder_leaf_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_in_folder(std::string_view path, std::string_view folder) {
    if (folder.empty() || path == folder) {
        return true;
    }
    // The character after the prefix must be a slash: "a/bc" starts with "a/b" but is not inside
    // it. The size test comes first so that the index stays in range.
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// A caller cannot tell an invalid folder from the root by this result; the delete and move loops
// skip both, which leaves an invalid text as it was written.
std::string connection_folder(const ConnectionConfig& connection) {
    if (!connection.folder) {
        return {};
    }
    auto normal = normalize_folder_path(*connection.folder);
    return normal ? std::move(*normal) : std::string();
}

std::vector<std::string> all_folders(const AppConfig& config) {
    std::set<std::string, std::less<>> found;
    // Inserting a path also inserts its ancestors, so the walk can stop at the first one already
    // found. After "A/x/y", adding "A/x/z" inserts one entry and stops at "A/x".
    auto add_with_ancestors = [&found](std::string path) {
        while (!path.empty() && !found.contains(path)) {
            // The parent must be computed before path is moved into the set.
            std::string parent = parent_folder(path);
            found.insert(std::move(path));
            path = std::move(parent);
        }
    };
    for (auto& folder : normalized_explicit_folders(config)) {
        add_with_ancestors(std::move(folder));
    }
    for (const auto& connection : config.connections) {
        add_with_ancestors(connection_folder(connection));
    }
    // The set's byte order is what the binary search in contains relies on.
    return {std::make_move_iterator(found.begin()), std::make_move_iterator(found.end())};
}

std::expected<void, std::string> check_folder_name_free(const std::vector<std::string>& folders,
                                                        std::string_view path,
                                                        std::optional<std::string_view> leave_out) {
    // The views point into folders, which outlives them. Lower-casing once here avoids repeating
    // it at every level of the walk below.
    std::vector<std::pair<std::string_view, std::string>> candidates;
    candidates.reserve(folders.size());
    for (const auto& folder : folders) {
        if (!leave_out || folder != *leave_out) {
            candidates.emplace_back(folder, lower_case(folder));
        }
    }
    std::string current(path);
    bool is_path_itself = true;
    // Climbs from the path to its top-level ancestor. With "Clients" present, "clients/new" passes
    // at its own level but is refused at "clients", since two spellings of one parent would
    // appear; "Clients/New" passes both.
    while (!current.empty()) {
        const std::string current_lower = lower_case(current);
        for (const auto& [folder, folder_lower] : candidates) {
            // An ancestor that exists with the very same spelling is where the path belongs.
            if (folder_lower == current_lower && (is_path_itself || folder != current)) {
                return std::unexpected("Le dossier « " + std::string(folder) + " » existe déjà");
            }
        }
        current = parent_folder(current);
        is_path_itself = false;
    }
    return {};
}

std::expected<std::string, std::string> create_folder(AppConfig& config, std::string_view path) {
    auto normal = normalize_folder_path(path);
    if (!normal) {
        return normal;
    }
    // The check covers folders implied by connections too, so creating one that exists only
    // because a connection names it is refused.
    if (auto free = check_folder_name_free(all_folders(config), *normal); !free) {
        return std::unexpected(std::move(free.error()));
    }
    const auto explicit_folders = normalized_explicit_folders(config);
    std::vector<std::string> missing;
    // Climbs until it meets an explicit folder, collecting the deepest path first. For "a/b/c" in
    // an empty config that gives "a/b/c", "a/b", "a", which the reversed insertion below appends
    // with parents before children.
    for (std::string current = *normal;
         !current.empty() &&
         std::find(explicit_folders.begin(), explicit_folders.end(), current) == explicit_folders.end();
         current = parent_folder(current)) {
        missing.push_back(current);
    }
    config.folders.insert(config.folders.end(), std::make_move_iterator(missing.rbegin()),
                          std::make_move_iterator(missing.rend()));
    return normal;
}

std::expected<void, std::string> delete_folder(AppConfig& config, std::string_view path) {
    auto normal = normalize_folder_path(path);
    if (!normal) {
        return std::unexpected(std::move(normal.error()));
    }
    const std::string deleted = std::move(*normal);
    if (!contains(all_folders(config), deleted)) {
        return std::unexpected(missing_folder_message(deleted));
    }
    const std::string parent = parent_folder(deleted);
    // Takes the deleted level out of a path. Deleting "A/B" turns "A/B/D" into "A/D" and "A/B"
    // into "A"; deleting top-level "A" turns "A/D" into "D" and "A" into the empty string.
    auto reparent = [&](const std::string& folder) -> std::string {
        // This case has to come before the substr below, whose start would lie past the end of an
        // equal path and throw.
        if (folder == deleted) {
            return parent;
        }
        if (!is_in_folder(folder, deleted)) {
            return folder;
        }
        std::string rest = folder.substr(deleted.size() + 1);
        return parent.empty() ? rest : parent + "/" + rest;
    };

    config.folders = rewrite_folders(config, reparent);
    for (auto& connection : config.connections) {
        const std::string folder = connection_folder(connection);
        if (!folder.empty() && is_in_folder(folder, deleted)) {
            std::string next = reparent(folder);
            // The root is stored as no folder, not as an empty string.
            connection.folder = next.empty() ? std::nullopt : std::optional<std::string>(std::move(next));
        }
    }
    return {};
}

bool folder_exists(const AppConfig& config, std::string_view path) {
    auto normal = normalize_folder_path(path);
    return normal && contains(all_folders(config), *normal);
}

std::expected<void, std::string> move_folder(AppConfig& config, std::string_view source,
                                             std::string_view target) {
    auto from = normalize_folder_path(source);
    if (!from) {
        return std::unexpected(std::move(from.error()));
    }
    auto to = normalize_folder_path(target);
    if (!to) {
        return std::unexpected(std::move(to.error()));
    }
    const auto folders = all_folders(config);
    if (!contains(folders, *from)) {
        return std::unexpected(missing_folder_message(*from));
    }
    // This must precede the next test, because a path counts as being inside itself. Returning
    // here also skips the rewrite, so loosely spelled entries stay untouched.
    if (*to == *from) {
        return {};
    }
    if (is_in_folder(*to, *from)) {
        return std::unexpected(std::string("Un dossier ne peut pas être déplacé dans lui-même"));
    }
    // Leaving out the source lets a folder change only its case, such as "A" to "a".
    if (auto free = check_folder_name_free(folders, *to, std::string_view(*from)); !free) {
        return std::unexpected(std::move(free.error()));
    }
    const std::size_t from_slashes = slash_count(*from);
    const std::size_t to_slashes = slash_count(*to);
    // The whole subtree moves, so its deepest folder decides. Moving "A" to "X/A" with a folder of
    // 31 slashes below it gives 31 - 0 + 1 + 1 = 33 levels, over the limit of 32.
    for (const auto& folder : folders) {
        // Folders below the source have at least as many slashes, so this cannot wrap.
        if (is_in_folder(folder, *from) &&
            slash_count(folder) - from_slashes + to_slashes + 1 > max_folder_depth) {
            return std::unexpected(levels_message());
        }
    }

    // The part cut off is empty or begins with a slash, so no separator is added: moving "A/B" to
    // "C" turns "A/B/c" into "C" + "/c".
    auto rewrite = [&](const std::string& folder) {
        return is_in_folder(folder, *from) ? *to + folder.substr(from->size()) : folder;
    };
    config.folders = rewrite_folders(config, rewrite);
    for (auto& connection : config.connections) {
        const std::string folder = connection_folder(connection);
        if (!folder.empty() && is_in_folder(folder, *from)) {
            connection.folder = rewrite(folder);
        }
    }
    return {};
}

std::expected<void, std::string> set_connection_folder(std::vector<ConnectionConfig>& connections,
                                                       std::string_view name,
                                                       std::optional<std::string_view> folder) {
    std::optional<std::string> normal;
    if (folder) {
        // validate_folder_path is used directly because a blank path is accepted here and means
        // the root, where normalize_folder_path would refuse it.
        auto segments = validate_folder_path(*folder);
        if (!segments) {
            return std::unexpected(std::move(segments.error()));
        }
        if (!segments->empty()) {
            normal = join_segments(*segments);
        }
    }
    auto it = std::find_if(connections.begin(), connections.end(),
                           [name](const ConnectionConfig& c) { return c.name == name; });
    if (it == connections.end()) {
        return std::unexpected("La connexion « " + std::string(name) + " » n'existe pas");
    }
    it->folder = std::move(normal);
    return {};
}

// An unknown connection name is ignored. Hiding adds the schema once, while showing removes all
// equal entries, with case taken into account; the first connection of that name is the one
// changed.
void set_schema_hidden(std::vector<ConnectionConfig>& connections, std::string_view name,
                       std::string_view schema, bool hide) {
    auto it = std::find_if(connections.begin(), connections.end(),
                           [name](const ConnectionConfig& c) { return c.name == name; });
    if (it == connections.end()) {
        return;
    }
    auto& hidden = it->hidden_schemas;
    if (hide) {
        if (std::find(hidden.begin(), hidden.end(), schema) == hidden.end()) {
            hidden.emplace_back(schema);
        }
    } else {
        std::erase(hidden, schema);
    }
}

FolderNode build_folder_tree(const AppConfig& config) {
    TreeIndex index{.child_folders = {}, .folder_connections = {}, .config = config};
    for (auto& folder : all_folders(config)) {
        // The map slot is looked up before push_back moves the string out of folder. all_folders
        // lists the ancestors as well, so each parent used as a key gets a node of its own.
        index.child_folders[parent_folder(folder)].push_back(std::move(folder));
    }
    for (std::size_t i = 0; i < config.connections.size(); ++i) {
        // Connections with no folder or an invalid one are filed under the empty key and so appear
        // at the root.
        index.folder_connections[connection_folder(config.connections[i])].push_back(i);
    }
    return build_node(index, std::string());
}

}  // namespace ql::engine::config
