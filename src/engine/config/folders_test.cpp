/*
 * Pins down the folder functions through their public interface: exact normal forms, exact
 * messages, and the full config after each edit. Tables cover the inputs where the order of checks
 * decides which message appears. Refusal tests compare the config with a copy taken beforehand,
 * which is how they show that a failed call changed nothing. Several configs carry an invalid
 * entry on purpose, because edits treat it differently in the folder list and on a connection.
 */
#include "engine/config/folders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ql::engine::config {
namespace {

// The messages are spelled out here, limits included, so changing a text, max_folder_depth or
// max_folder_name_chars makes these tests fail until both sides agree.
const std::string control_msg = "Le nom du dossier contient un caractère de contrôle";
const std::string invisible_msg = "Le nom du dossier contient un caractère invisible";
const std::string levels_msg = "Un dossier ne peut pas être imbriqué sur plus de 32 niveaux";
const std::string dots_msg = "« . » et « .. » ne sont pas des noms de dossier valides";
const std::string visible_msg = "Le nom du dossier doit contenir un caractère visible";
const std::string length_msg = "Un nom de dossier ne peut pas dépasser 128 caractères";
const std::string empty_msg = "Le nom du dossier est vide";
const std::string into_itself_msg = "Un dossier ne peut pas être déplacé dans lui-même";

std::string exists_msg(const std::string& path) {
    return "Le dossier « " + path + " » existe déjà";
}
std::string missing_msg(const std::string& path) {
    return "Le dossier « " + path + " » n'existe pas";
}

std::string repeat(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += unit;
    }
    return out;
}

// n levels named l1/l2/.../ln.
std::string levels(int n, const std::string& prefix = "") {
    // A non-empty prefix adds its own levels: levels(31, "A") is "A/l1/.../l31", which has 32.
    std::string out = prefix;
    for (int i = 1; i <= n; ++i) {
        if (!out.empty()) {
            out += '/';
        }
        out += "l" + std::to_string(i);
    }
    return out;
}

// Sets the name and folder and leaves the other fields at their defaults, so whole connections can
// be compared.
ConnectionConfig conn(std::string name, std::optional<std::string> folder = std::nullopt) {
    ConnectionConfig c;
    c.name = std::move(name);
    c.folder = std::move(folder);
    return c;
}

struct NormalizeCase {
    std::string input;
    std::string expected;  // the normal form, or the message when `ok` is false
    bool ok;
};

// Inputs with two faults fix the order of the checks: the message expected is that of the check
// that runs first, not of the fault that stands first in the text.
TEST(FolderPath, NormalizesOrNamesTheFirstFault) {
    const std::vector<NormalizeCase> cases = {
        {" a / /b/", "a/b", true},
        {"a\u0301", "\u00e1", true},
        {"\u00e1", "\u00e1", true},
        {"\u3000Prod\u00a0/ Clients ", "Prod/Clients", true},  // Unicode white space is trimmed
        {"...", "...", true},
        {"a\xff"
         "b",
         "a\ufffd"
         "b",
         true},  // ill-formed UTF-8 becomes U+FFFD, never raw bytes
        {"", empty_msg, false},
        {"/", empty_msg, false},
        {"   ", empty_msg, false},
        {" / // ", empty_msg, false},
        {"a\tb", control_msg, false},
        {"a\x7f", control_msg, false},
        {"a\u0085", control_msg, false},
        {"a\u200b", invisible_msg, false},
        {"a\u00ad"
         "b",
         invisible_msg, false},
        {"\U000E0041", invisible_msg, false},
        {"\u200b/\t", control_msg, false},    // control characters are looked for first
        {"\u200b/..", invisible_msg, false},  // both whole-text checks precede the segment checks
        {".", dots_msg, false},
        {"a/../b", dots_msg, false},
        {" .. ", dots_msg, false},
        {"\u3164", visible_msg, false},
        {"ok/\u034f\u115f\u2800", visible_msg, false},
        {"../\u3164", dots_msg, false},
        {"\u3164/..", visible_msg, false},
        {repeat("\u00e9", 128), repeat("\u00e9", 128), true},
        {repeat("e\u0301", 128), repeat("\u00e9", 128), true},     // counted after composition
        {"  " + repeat("x", 128) + "  ", repeat("x", 128), true},  // counted after trimming
        {repeat("\u00e9", 129), length_msg, false},
        {levels(32), levels(32), true},
        {"//" + levels(32) + "//", levels(32), true},
        {levels(33), levels_msg, false},
        {levels(32) + "/..", levels_msg, false},  // depth is checked before each segment
    };
    for (const auto& c : cases) {
        // Names the input in a failure message, since the cases share the same assertion lines.
        SCOPED_TRACE(c.input);
        auto result = normalize_folder_path(c.input);
        if (c.ok) {
            // ASSERT leaves the test on failure, so the value below is not read from a result that
            // holds an error.
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, c.expected);
        } else {
            ASSERT_FALSE(result.has_value()) << *result;
            EXPECT_EQ(result.error(), c.expected);
        }
    }
}

// Unlike normalize_folder_path, this call succeeds when nothing is left after trimming and gives
// an empty list.
TEST(FolderPath, ValidateGivesSegmentsAndAcceptsNoSegment) {
    // NFC has no single character for b with an acute accent, so the pair must come through
    // unchanged.
    auto segments = validate_folder_path(" a /b\u0301/ c ");
    ASSERT_TRUE(segments.has_value());
    EXPECT_EQ(*segments, (std::vector<std::string>{"a", "b\u0301", "c"}));  // no precomposed b́ exists

    auto none = validate_folder_path(" // ");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST(FolderPath, ParentLeafAndMembership) {
    EXPECT_EQ(parent_folder("a/b/c"), "a/b");
    EXPECT_EQ(parent_folder("a"), "");
    EXPECT_EQ(folder_leaf_name("a/b/c"), "c");
    EXPECT_EQ(folder_leaf_name("a"), "a");

    EXPECT_TRUE(is_in_folder("a/b", ""));
    EXPECT_TRUE(is_in_folder("a/b", "a/b"));
    EXPECT_TRUE(is_in_folder("a/b/c", "a/b"));
    // The shared prefix "a/b" is not enough, as the next character is "c" and not a slash.
    EXPECT_FALSE(is_in_folder("a/bc", "a/b"));
    EXPECT_FALSE(is_in_folder("a", "a/b"));
    // Membership follows the exact spelling, even though name clashes ignore case.
    EXPECT_FALSE(is_in_folder("A/b", "a"));
}

// The expected values come from the two-step order: lower-case forms first, then the original
// bytes when those are equal.
TEST(FolderNames, CompareIgnoresCaseThenBreaksTiesBySpelling) {
    struct Case {
        std::string a, b;
        std::strong_ordering expected;
    };
    const std::vector<Case> cases = {
        {"alpha", "Beta", std::strong_ordering::less},
        {"Beta", "gamma", std::strong_ordering::less},
        {"Beta", "beta", std::strong_ordering::less},  // same lower case: bytes of the texts decide
        {"beta", "Beta", std::strong_ordering::greater},
        {"db", "db", std::strong_ordering::equal},
        {"ab", "A", std::strong_ordering::greater},  // a prefix comes first
        {"\u00c9a", "\u00e9b", std::strong_ordering::less},
        {"Z", "\u00e9", std::strong_ordering::less},             // UTF-8 bytes, not collation
        {"_x", "A", std::strong_ordering::less},                 // lower-cased, not upper-cased
        {"\u0130b", "i\u0307a", std::strong_ordering::greater},  // full mapping: İ lowers to i + U+0307
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(compare_folder_names(c.a, c.b), c.expected);
    }
}

TEST(FolderSets, ConnectionFolderAndAllFolders) {
    // No folder, an invalid one and a blank one all read as the root.
    EXPECT_EQ(connection_folder(conn("c")), "");
    EXPECT_EQ(connection_folder(conn("c", "a\tb")), "");
    EXPECT_EQ(connection_folder(conn("c", " / ")), "");
    EXPECT_EQ(connection_folder(conn("c", " a / b ")), "a/b");

    AppConfig config;
    // The list mixes loose spelling, an invalid entry, a blank one, and "A" beside "a", which stay
    // two separate folders.
    config.folders = {"B/c", " A ", "bad\t", "  ", "a"};
    config.connections = {conn("1", "A/x/y"), conn("2", "x\u200by"), conn("3"), conn("4", "B")};
    // "A/x" is there only as an ancestor of the first connection's folder, and "B" comes from
    // "B/c" as well as from a connection but is listed once. Byte order puts "a" after the
    // capitals.
    EXPECT_EQ(all_folders(config), (std::vector<std::string>{"A", "A/x", "A/x/y", "B", "B/c", "a"}));
}

// An exact match at the path itself is a clash, while an exact match at an ancestor is simply the
// parent.
TEST(FolderSets, NameFreeChecksPathCaseInsensitivelyAndAncestorsBySpelling) {
    const std::vector<std::string> folders = {"Clients", "Clients/Prod"};
    EXPECT_EQ(check_folder_name_free(folders, "Clients").error(), exists_msg("Clients"));
    EXPECT_EQ(check_folder_name_free(folders, "CLIENTS/prod").error(), exists_msg("Clients/Prod"));
    // "clients/new" is free at its own level; the refusal comes from the ancestor "clients",
    // spelled differently from "Clients".
    EXPECT_EQ(check_folder_name_free(folders, "clients/new").error(), exists_msg("Clients"));
    EXPECT_TRUE(check_folder_name_free(folders, "Clients/New").has_value());
    // With "Clients/Prod" left out, nothing else matches in lower case, which is what a rename
    // that changes only the case needs.
    EXPECT_TRUE(check_folder_name_free(folders, "Clients/prod", "Clients/Prod").has_value());
}

// The message names the folder as it is stored, whatever spelling was asked for.
TEST(CreateFolder, RefusesCaseInsensitiveClashNamingTheExistingFolder) {
    AppConfig config;
    config.folders = {"Clients"};
    const AppConfig before = config;
    // Covers another case, the same spelling, a clash at an ancestor, and a clash that shows only
    // after trimming.
    for (const std::string path : {"clients", "Clients", "clients/x", " CLIENTS "}) {
        SCOPED_TRACE(path);
        auto result = create_folder(config, path);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), exists_msg("Clients"));
        EXPECT_EQ(config, before);
    }
    auto invalid = create_folder(config, "x/\u3164");
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error(), visible_msg);
    EXPECT_EQ(config, before);
}

// Ancestors that are not in config.folders are added with the new folder, parents first; those
// already listed are not repeated.
TEST(CreateFolder, MakesMissingAncestorsExplicit) {
    {
        SCOPED_TRACE("ancestor explicit, written loosely");
        AppConfig config;
        config.folders = {" Clients "};
        auto result = create_folder(config, " Clients / x ");
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, "Clients/x");
        // " Clients " counts as the explicit parent because entries are compared in normal form,
        // yet its stored text is kept, since creating only appends.
        EXPECT_EQ(config.folders, (std::vector<std::string>{" Clients ", "Clients/x"}));
    }
    {
        SCOPED_TRACE("ancestor only implied by a connection");
        AppConfig config;
        config.connections = {conn("c", "Clients")};
        auto result = create_folder(config, "Clients/x");
        ASSERT_TRUE(result.has_value()) << result.error();
        // The connection alone already implied "Clients", but that does not make it explicit, so
        // it is appended before its child.
        EXPECT_EQ(config.folders, (std::vector<std::string>{"Clients", "Clients/x"}));
    }
    {
        SCOPED_TRACE("nothing there yet");
        AppConfig config;
        config.folders = {"Other"};
        auto result = create_folder(config, "a/b/c");
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(config.folders, (std::vector<std::string>{"Other", "a", "a/b", "a/b/c"}));
        // Lookups normalise the path first, so loose spelling finds the folder, while another case
        // or an invalid path gives false.
        EXPECT_TRUE(folder_exists(config, " a/b "));
        EXPECT_FALSE(folder_exists(config, "a/c"));
        EXPECT_FALSE(folder_exists(config, "A/b"));
        EXPECT_FALSE(folder_exists(config, "a\t"));
    }
}

// Deleting "A/B" must move its subfolders and connections to "A" and leave "A/Bx", which only
// shares the prefix, alone.
TEST(DeleteFolder, MovesContentUpOneLevel) {
    AppConfig config;
    // "A/B" becomes "A", already listed, and is dropped as a repeat. The invalid entry goes too,
    // because the list is rebuilt from valid entries.
    config.folders = {"A", "A/B", "bad\t", "A/B/D", "A/C", "A/D"};
    config.connections = {conn("in-b", "A/B"), conn("in-d", " A / B / D "), conn("root"),
                          conn("invalid", "x\ty"), conn("near", "A/Bx")};
    ASSERT_TRUE(delete_folder(config, " A / B ").has_value());
    // A/B/D lands on A/D, which was already there: one entry, the first one's place.
    EXPECT_EQ(config.folders, (std::vector<std::string>{"A", "A/D", "A/C"}));
    EXPECT_EQ(config.connections[0].folder, "A");
    // The stored text was loosely spelled; a connection that is moved gets its folder back in
    // normal form.
    EXPECT_EQ(config.connections[1].folder, "A/D");
    EXPECT_EQ(config.connections[2].folder, std::nullopt);
    // An invalid connection folder keeps its text, unlike an invalid entry in config.folders.
    EXPECT_EQ(config.connections[3].folder, "x\ty");
    EXPECT_EQ(config.connections[4].folder, "A/Bx");
}

// With no parent to move into, "A" itself becomes empty and leaves the list, and its direct
// connection ends up with no folder.
TEST(DeleteFolder, TopLevelFolderEmptiesIntoTheRoot) {
    AppConfig config;
    config.folders = {"A", "A/D", "E"};
    config.connections = {conn("in-a", "A"), conn("in-d", "A/D")};
    ASSERT_TRUE(delete_folder(config, "A").has_value());
    EXPECT_EQ(config.folders, (std::vector<std::string>{"D", "E"}));
    EXPECT_EQ(config.connections[0].folder, std::nullopt);
    EXPECT_EQ(config.connections[1].folder, "D");
}

// The folder exists only through the connection, so the deletion shows there and the explicit list
// stays empty.
TEST(DeleteFolder, ImpliedFolderCanBeDeleted) {
    AppConfig config;
    config.connections = {conn("c", "A/B")};
    ASSERT_TRUE(delete_folder(config, "A/B").has_value());
    EXPECT_EQ(config.connections[0].folder, "A");
    EXPECT_TRUE(config.folders.empty());
}

TEST(DeleteFolder, RefusalsChangeNothing) {
    AppConfig config;
    config.folders = {"A", "bad\t"};
    config.connections = {conn("c", "A")};
    // The copy includes the invalid entry, so a rewrite done before the checks would show up as a
    // difference.
    const AppConfig before = config;
    EXPECT_EQ(delete_folder(config, " x / y ").error(), missing_msg("x/y"));
    // Existence is checked with the exact spelling, so "a" is missing although "A" is there.
    EXPECT_EQ(delete_folder(config, "a").error(), missing_msg("a"));
    EXPECT_EQ(delete_folder(config, "/").error(), empty_msg);
    EXPECT_EQ(config, before);
}

// "C" replaces the prefix "A/B", which covers a rename and a change of parent in one call. "A/Bx"
// has to stay, as it is a sibling and not a subfolder.
TEST(MoveFolder, RenamesAndMovesSubtreeAndConnections) {
    AppConfig config;
    config.folders = {"A", "A/B", "A/B/c", "A/Bx", "bad\t"};
    config.connections = {conn("deep", "A/B/c"), conn("other", "A/Bx"), conn("invalid", "q\tq")};
    ASSERT_TRUE(move_folder(config, "A/B", "C").has_value());
    EXPECT_EQ(config.folders, (std::vector<std::string>{"A", "C", "C/c", "A/Bx"}));
    EXPECT_EQ(config.connections[0].folder, "C/c");
    EXPECT_EQ(config.connections[1].folder, "A/Bx");
    EXPECT_EQ(config.connections[2].folder, "q\tq");
}

// "A" and "a" are equal in lower case, so this works only because the source is left out of the
// clash check.
TEST(MoveFolder, CaseOnlyRenameIsAllowed) {
    AppConfig config;
    config.folders = {"A", "A/x"};
    config.connections = {conn("c", "A/x")};
    ASSERT_TRUE(move_folder(config, "A", "a").has_value());
    EXPECT_EQ(config.folders, (std::vector<std::string>{"a", "a/x"}));
    EXPECT_EQ(config.connections[0].folder, "a/x");
}

TEST(MoveFolder, OntoItselfChangesNothing) {
    AppConfig config;
    // Both entries would change if the list were rewritten, one trimmed and the other dropped, so
    // equality proves the early return.
    config.folders = {" A ", "bad\t"};
    const AppConfig before = config;
    ASSERT_TRUE(move_folder(config, "A", " A ").has_value());
    EXPECT_EQ(config, before);
}

// Fixes which check answers first: source path, target path, source lookup, move into itself, then
// name clash.
TEST(MoveFolder, RefusalsChangeNothing) {
    struct Case {
        std::string source, target, message;
    };
    const std::vector<Case> cases = {
        {"A", "A/B", into_itself_msg},
        {"A", " A / B / C ", into_itself_msg},
        {"A", "B", exists_msg("B")},
        {"A", "b", exists_msg("B")},
        {"A", "b/new", exists_msg("B")},
        {"A/x", "A", exists_msg("A")},
        {"Z", "Y", missing_msg("Z")},
        {"\t", "..", control_msg},  // the source is checked first
        {"A", "..", dots_msg},
        {"Z", "", empty_msg},  // both paths are validated before the source is looked up
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.target);
        // The config is built anew for each case, so one case cannot affect the next.
        AppConfig config;
        config.folders = {"A", "A/x", "B"};
        config.connections = {conn("c", "A/x")};
        const AppConfig before = config;
        auto result = move_folder(config, c.source, c.target);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.message);
        EXPECT_EQ(config, before);
    }
}

// The limit applies to the deepest folder after the move and not just to the target path, which
// has two levels here.
TEST(MoveFolder, DepthOfTheDeepestSubfolderIsChecked) {
    {
        SCOPED_TRACE("deepest at 32 levels would go to 33");
        AppConfig config;
        // "A" and 31 levels below it make 32, the most allowed, so one more level in front is too
        // many. The folders are implied by the connection alone, which shows that the check covers
        // those too.
        config.connections = {conn("deep", levels(31, "A"))};
        const AppConfig before = config;
        auto result = move_folder(config, "A", "X/A");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), levels_msg);
        EXPECT_EQ(config, before);
    }
    {
        SCOPED_TRACE("deepest at 31 levels goes to 32");
        AppConfig config;
        // 31 levels become 32, exactly at the limit. The levels in between are implied and do not
        // appear in the rewritten list.
        config.folders = {"A", levels(30, "A")};
        ASSERT_TRUE(move_folder(config, "A", "X/A").has_value());
        EXPECT_EQ(config.folders, (std::vector<std::string>{"X/A", levels(30, "X/A")}));
        EXPECT_TRUE(folder_exists(config, levels(30, "X/A")));
    }
}

TEST(SetConnectionFolder, BlankMeansRootAndInvalidIsRefused) {
    struct Case {
        std::optional<std::string> folder;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt}, {"", std::nullopt}, {"/", std::nullopt},
        {"   ", std::nullopt},        {" a / b ", "a/b"}, {"a\u0301", "\u00e1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.value_or("(none)"));
        // Two connections share the name so that the test can show which one is changed. "old"
        // makes a reset to no folder visible.
        std::vector<ConnectionConfig> connections = {conn("db", "old"), conn("db", "keep")};
        std::optional<std::string_view> folder;
        if (c.folder) {
            // The view points into the case's own string, which lives as long as the loop needs
            // it.
            folder = *c.folder;
        }
        ASSERT_TRUE(set_connection_folder(connections, "db", folder).has_value());
        EXPECT_EQ(connections[0].folder, c.expected);
        EXPECT_EQ(connections[1].folder, "keep");  // only the first of that name
    }

    std::vector<ConnectionConfig> connections = {conn("db", "old")};
    const auto before = connections;
    EXPECT_EQ(set_connection_folder(connections, "db", "a\tb").error(), control_msg);
    // Connection names are matched with their case, so "DB" does not find "db".
    EXPECT_EQ(set_connection_folder(connections, "DB", "x").error(), "La connexion « DB » n'existe pas");
    EXPECT_EQ(connections, before);
}

TEST(SetSchemaHidden, HidesOnceAndShowsEveryEqualEntry) {
    std::vector<ConnectionConfig> connections = {conn("db"), conn("db")};
    set_schema_hidden(connections, "db", "audit", true);
    // Hiding again must not add a second entry.
    set_schema_hidden(connections, "db", "audit", true);
    EXPECT_EQ(connections[0].hidden_schemas, (std::vector<std::string>{"audit"}));
    EXPECT_TRUE(connections[1].hidden_schemas.empty());

    // The repeated "s" is set directly, as hiding would not produce it. Showing has to remove both
    // and keep "S", since the comparison respects case.
    connections[0].hidden_schemas = {"s", "S", "t", "s"};
    set_schema_hidden(connections, "db", "s", false);
    EXPECT_EQ(connections[0].hidden_schemas, (std::vector<std::string>{"S", "t"}));

    const auto before = connections;
    // An unknown connection is passed over without an error, so the unchanged list is all there is
    // to check.
    set_schema_hidden(connections, "nope", "t", true);
    EXPECT_EQ(connections, before);
}

// Children and connections are each ordered by lower-cased name, so "alpha" precedes "Beta", which
// plain byte order would reverse.
TEST(FolderTree, SortsFoldersAndConnectionsIgnoringCase) {
    AppConfig config;
    config.folders = {"gamma", "Beta", "alpha", "bad\t"};
    // The two connections named "db" test stability, "zed" has an invalid folder, and "deep"
    // implies folders that are not listed.
    config.connections = {conn("db"),
                          conn("Admin"),
                          conn("db"),
                          conn("zed", "x\ty"),
                          conn("b1", "Beta"),
                          conn("B0", " Beta "),
                          conn("deep", "alpha/x/y")};
    const FolderNode root = build_folder_tree(config);

    EXPECT_EQ(root.path, "");
    EXPECT_EQ(root.name, "");
    ASSERT_EQ(root.children.size(), 3u);
    EXPECT_EQ(root.children[0].name, "alpha");
    EXPECT_EQ(root.children[1].name, "Beta");
    EXPECT_EQ(root.children[2].name, "gamma");
    // "Admin" is first, the two "db" keep their config order 0 and 2, and "zed" lands at the root
    // because its folder is invalid.
    EXPECT_EQ(root.connections, (std::vector<std::size_t>{1, 0, 2, 3}));

    const FolderNode& beta = root.children[1];
    EXPECT_EQ(beta.path, "Beta");
    // " Beta " normalises to the same folder, so both connections meet here, and "B0" (5) sorts
    // before "b1" (4).
    EXPECT_EQ(beta.connections, (std::vector<std::size_t>{5, 4}));

    const FolderNode& alpha = root.children[0];
    // "alpha/x" and "alpha/x/y" come from the connection alone, so each level needs its own node
    // for the tree to reach it.
    ASSERT_EQ(alpha.children.size(), 1u);
    ASSERT_EQ(alpha.children[0].children.size(), 1u);
    const FolderNode& y = alpha.children[0].children[0];
    EXPECT_EQ(y.path, "alpha/x/y");
    EXPECT_EQ(y.name, "y");
    EXPECT_EQ(y.connections, (std::vector<std::size_t>{6}));
    EXPECT_TRUE(y.children.empty());
}

}  // namespace
}  // namespace ql::engine::config
