/*
 * Turns the state of an explorer node into a fresh list of menu entries on each call, keeping no
 * state between calls. Nothing is carried out here: an entry only holds the action that describes
 * the choice, along with the names it needs. The integer group decides which entries a connection
 * or database gets, with 0 worded in terms of schemas, 1 offering collections and 2 offering keys.
 * The move entry of a connection is filled separately by folder_picker.
 */
#include "gui/explorer/menus.hpp"

#include "engine/nosql/redis/connection.hpp"
#include "gui/widgets/icons.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ql::gui::explorer {

namespace cfg = engine::config;

namespace {

std::string with_icon(char32_t icon, std::string_view text) {
    return fmt::format("{} {}", widgets::icons::utf8(icon), text);
}

// A disabled entry still carries its action, so code that walks the list has to test enabled
// before running it. Because red and enabled come before hover, a caller that wants hover text
// must spell out both.
MenuEntry item(char32_t icon, std::string_view text, ExplorerAction action, bool red = false, bool enabled = true,
               std::string hover = {}) {
    MenuEntry e;
    e.text = with_icon(icon, text);
    e.action = std::move(action);
    e.red = red;
    e.enabled = enabled;
    e.hover = std::move(hover);
    return e;
}

// The action stays empty here, so readers of the list must check that an action is present before
// using it.
MenuEntry separator() {
    MenuEntry e;
    e.kind = MenuEntry::Kind::Separator;
    return e;
}

}  // namespace

// Deleting a folder is left uncoloured, unlike dropping a table's rows or a collection, since its
// hover text says the contents move up one level.
std::vector<MenuEntry> folder_menu(const std::string& path) {
    return {
        item(0xE3D4, "Nouvelle connexion ici", action::NewConnection{path}),
        item(0xE258, "Nouveau sous-dossier…", action::NewFolder{path}),
        item(0xE3B4, "Renommer…", action::RenameFolder{path}),
        separator(),
        item(0xE4A6, "Supprimer", action::DeleteFolder{path}, false, true, "Son contenu remonte d'un niveau"),
    };
}

std::vector<MenuEntry> connection_menu(const ConnectionConfig& c, bool open, bool connecting, bool show_hidden) {
    const std::string& n = c.name;
    std::vector<MenuEntry> out;
    // An open connection takes the second branch whatever connecting says. While an attempt is
    // running, the connect entry stays visible but disabled, so the menu cannot start a second
    // one.
    if (!open) {
        out.push_back(item(0xE946, "Se connecter", action::Connect{n}, false, !connecting));
    } else {
        out.push_back(item(0xEAE8, "Nouvelle console", action::NewConsole{n, ""}));
        out.push_back(item(0xE036, "Rafraîchir", action::RefreshConnection{n}));
        out.push_back(item(0xEB56, "Déconnecter", action::Disconnect{n}));
    }
    // The toggle appears only when there is something to reveal; three hidden schemas give "(3)"
    // in the text.
    if (!c.hidden_schemas.empty()) {
        MenuEntry check;
        check.kind = MenuEntry::Kind::Check;
        check.text = fmt::format("Afficher les schémas masqués ({})", c.hidden_schemas.size());
        check.checked = show_hidden;
        check.action = action::SetNodeFlag{show_hidden_node_id(n), !show_hidden};
        out.push_back(std::move(check));
    }
    out.push_back(separator());
    out.push_back(item(0xE3B4, "Modifier", action::EditConnection{n}));
    // This entry has neither action nor children: its kind alone tells the drawing code to put the
    // folder list there.
    MenuEntry move;
    move.kind = MenuEntry::Kind::MoveSubmenu;
    move.text = with_icon(0xE25A, "Déplacer vers…");
    out.push_back(std::move(move));
    // Both tests must hold, so an Azure connection using another authentication method does not
    // get this entry.
    if (c.db_type == cfg::DbType::Azure && c.azure_auth_method == cfg::AzureAuthMethod::InteractiveBrowser) {
        out.push_back(item(0xE42A, "Oublier la connexion Azure AD", action::ForgetSignIn{n}, false, true,
                           "La prochaine connexion repassera par le navigateur"));
    }
    // Deletion needs a connection that is fully idle. During an attempt, open is false and
    // connecting true, so the entry is disabled and its hover text asks to disconnect first.
    const bool deletable = !open && !connecting;
    out.push_back(item(0xE4A6, "Supprimer", action::DeleteConnection{n}, false, deletable,
                       deletable ? std::string() : std::string("Déconnectez d'abord")));
    if (open) {
        out.push_back(separator());
        const int group = engine_group(c.db_type);
        // Group 0 gets export, import and dump, group 1 gets export and import, group 2 none of
        // them. The first number in the action selects the operation: 0 export, 1 import, 2 dump.
        // The nullopt stands where table_menu passes a schema and table pair.
        if (group != 2) {
            out.push_back(item(0xEAF0, "Export par lot…", action::OpenTransfer{0, n, std::nullopt}));
            out.push_back(item(0xE20C, "Import par lot…", action::OpenTransfer{1, n, std::nullopt}));
        }
        if (group == 0) {
            out.push_back(item(0xE21E, "Vidage par lot…", action::OpenTransfer{2, n, std::nullopt}));
        }
    }
    return out;
}

// Group 0 skips both branches and gets only the hide or show entry, which every group receives at
// the end.
std::vector<MenuEntry> database_menu(const std::string& n, const std::string& s, int group, bool hidden) {
    std::vector<MenuEntry> out;
    if (group == 1) {
        out.push_back(item(0xE25E, "Nouvelle collection…", action::NewCollection{n, s}));
        // The console text already targets the database: for "shop" it is "use shop" followed by a
        // newline.
        out.push_back(item(0xEAE8, "Nouvelle console", action::NewConsole{n, fmt::format("use {}\n", s)}));
        out.push_back(separator());
        out.push_back(item(0xE4A6, "Supprimer la base…", action::DropDatabase{n, s}, true));
        out.push_back(separator());
    } else if (group == 2) {
        // The key actions need a numeric index, so it is parsed out of the name first. A name that
        // does not parse drops all of them and leaves just the hide or show entry.
        if (const auto d = engine::nosql::redis::parse_db_index(s)) {
            out.push_back(item(0xEBE0, "Parcourir les clés", action::OpenKeys{n, *d, std::nullopt}));
            out.push_back(item(0xE3D4, "Nouvelle clé…", action::NewKey{n, *d}));
            out.push_back(item(0xEAE8, "Nouvelle console", action::NewConsole{n, fmt::format("SELECT {}\n", *d)}));
            out.push_back(item(0xE036, "Rafraîchir les clés", action::LoadKeys{n, *d}));
            out.push_back(separator());
            out.push_back(item(0xEAF0, "Exporter…", action::KeyTransfer{n, *d, 0}));
            out.push_back(item(0xE20C, "Importer…", action::KeyTransfer{n, *d, 1}));
            out.push_back(item(0xE21E, "Vider la base…", action::FlushDb{n, *d}, true));
            out.push_back(separator());
        }
    }
    // Only the wording depends on the group; the action below is the same for schemas and
    // databases and carries the opposite of the current hidden state.
    const char* label = group == 0 ? (hidden ? "Réafficher le schéma" : "Masquer le schéma")
                                   : (hidden ? "Réafficher la base" : "Masquer la base");
    out.push_back(item(hidden ? 0xE220 : 0xE224, label, action::SetSchemaHidden{n, s, !hidden}));
    return out;
}

// The name q is pasted unchanged into the SELECT text and copied as is, so the caller must supply
// it already qualified and quoted as needed. Export is the exception: it takes s and t separately.
std::vector<MenuEntry> table_menu(const std::string& n, const std::string& s, const std::string& t,
                                  const std::string& q) {
    return {
        item(0xE476, "Ouvrir les données", action::OpenTable{n, q, t}),
        item(0xEAE8, "Nouvelle console", action::NewConsole{n, fmt::format("SELECT * FROM {}", q)}),
        item(0xE1BC, "DDL", action::OpenDdl{n, q, t}),
        item(0xE546, "Structure…", action::OpenStructure{n, q, t}),
        separator(),
        item(0xEAF0, "Exporter…", action::OpenTransfer{0, n, std::pair{s, t}}),
        item(0xE20C, "Importer un CSV…", action::ImportCsv{n, q}),
        item(0xE21E, "Vider la table…", action::TruncateTable{n, q}, true),
        separator(),
        item(0xE1CA, "Copier le nom", action::CopyText{q}),
    };
}

// Documents and aggregation share one action, told apart by its last flag, which is true for
// aggregation.
std::vector<MenuEntry> collection_menu(const std::string& n, const std::string& b, const std::string& k) {
    return {
        item(0xE710, "Ouvrir les documents", action::OpenDocuments{n, b, k, false}),
        item(0xEAE8, "Nouvelle console", action::NewConsole{n, collection_console_text(b, k)}),
        item(0xE266, "Agrégation…", action::OpenDocuments{n, b, k, true}),
        item(0xE2F2, "Index…", action::OpenIndexes{n, b, k}),
        separator(),
        item(0xEAF0, "Exporter…", action::CollectionTransfer{0, n, b, k}),
        item(0xE20C, "Importer…", action::CollectionTransfer{1, n, b, k}),
        item(0xE21E, "Vider la collection…", action::ClearCollection{n, b, k}, true),
        item(0xE4A6, "Supprimer la collection…", action::DropCollection{n, b, k}, true),
        separator(),
        item(0xE1CA, "Copier le nom", action::CopyText{fmt::format("{}.{}", b, k)}),
    };
}

// Actions on the key use raw, while display serves only for copying the name, so a display form
// that differs from the real key never reaches a rename or delete. The ttl is handed on as
// received, including when it is empty.
std::vector<MenuEntry> key_menu(const std::string& n, std::uint8_t d, const std::string& raw,
                                const std::string& display, std::optional<std::int64_t> ttl) {
    return {
        item(0xE2D6, "Ouvrir", action::OpenKeys{n, d, raw}),
        item(0xE3B4, "Renommer…", action::RenameKey{n, d, raw}),
        item(0xE492, "Expiration…", action::SetKeyTtl{n, d, raw, ttl}),
        item(0xE1CA, "Copier le nom", action::CopyText{display}),
        separator(),
        item(0xE4A6, "Supprimer", action::DeleteKey{n, d, raw}, true),
    };
}

// An empty current means the connection sits at the root, which then disables the root entry. The
// folder it is already in is disabled the same way, so a move always changes something.
std::vector<MenuEntry> folder_picker(const std::string& connection, const std::string& current,
                                     const std::vector<std::string>& all_folder_paths) {
    std::vector<MenuEntry> out;
    out.push_back(item(0xE066, "Racine", action::MoveConnection{connection, ""}, false, !current.empty()));
    for (const auto& path : all_folder_paths) {
        // Indentation follows the number of slashes: "a/b/c" has two, giving eight spaces before
        // the icon and the leaf name. Entries keep the order of the input, so parents must precede
        // their children for the list to read as a tree.
        const auto depth = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
        MenuEntry e;
        e.text = fmt::format("{}{} {}", std::string(depth * 4, ' '),
                             widgets::icons::utf8(widgets::icons::kFolderClosed), cfg::folder_leaf_name(path));
        e.action = action::MoveConnection{connection, path};
        e.enabled = path != current;
        // The row shows just the leaf name, so two folders with the same leaf look alike at equal
        // depth; the hover text is built from the full path.
        e.hover = folder_hover_text(path);
        out.push_back(std::move(e));
    }
    out.push_back(separator());
    // No destination is known yet, so the action carries only the connection.
    out.push_back(item(0xE258, "Nouveau dossier…", action::MoveToNewFolder{connection}));
    return out;
}

}  // namespace ql::gui::explorer
