#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <unistd.h>

#include "base/text.hpp"
#include "engine/db/engine_label.hpp"
#include "engine/db/entra_interactive.hpp"
#include "engine/secrets/secrets.hpp"
#include "tui/actions/connection_form.hpp"
#include "tui/state/connection_form.hpp"
#include "tui/drawn_text_test_support.hpp"
#include "tui/event_loop.hpp"

namespace ql::tui {
namespace {

namespace cfg = engine::config;
using term::Key;
using term::KeyEvent;
using F = ConnectionField;

void press(AppState& state, const KeyEvent& k) {
    LoopState loop;
    route_event(state, loop, term::Event{k}, Clock::now());
}
void press(AppState& state, Key k) { press(state, KeyEvent{k, 0, 0, 0}); }
void type(AppState& state, std::u32string_view text) {
    for (const char32_t c : text) {
        press(state, KeyEvent{Key::Char, c, 0, 0});
    }
}
void clear_field(AppState& state) {
    press(state, Key::End);
    for (int i = 0; i < 80; ++i) {
        press(state, Key::Backspace);
    }
}

AppState fresh() { return new_app_state({}, false, true, cfg::QueryTabsState{}); }

TEST(ConnectionForm, EngineSwitchSetsDefaultsAndDropsAnotherEnginesAdmin) {
    TuiConnectionForm form;
    const std::vector<std::tuple<cfg::DbType, std::string, std::string, std::string>> steps = {
        {cfg::DbType::MySQL, "3306", "localhost", "postgres"},
        {cfg::DbType::SQLite, "", "", "postgres"},
        {cfg::DbType::SQLServer, "1433", "localhost", "sa"},
        {cfg::DbType::Azure, "1433", "your-server.database.windows.net", "sa"},
        {cfg::DbType::MongoDB, "27017", "localhost", ""},
        {cfg::DbType::Redis, "6379", "localhost", ""},
        {cfg::DbType::Postgres, "5432", "localhost", ""},
    };
    for (const auto& [engine, port, host, user] : steps) {
        set_form_engine(form, engine);
        EXPECT_EQ(form.port, port) << static_cast<int>(engine);
        EXPECT_EQ(form.host, host) << static_cast<int>(engine);
        EXPECT_EQ(form.username, user) << static_cast<int>(engine);
    }
    for (const auto& [db, kept] : std::vector<std::pair<std::string, std::string>>{
             {"7", "7"}, {"+7", "+7"}, {"16", "0"}, {"-1", "0"}, {"abc", "0"}, {"", "0"}}) {
        form.database = db;
        form.db_type = cfg::DbType::Postgres;
        set_form_engine(form, cfg::DbType::Redis);
        EXPECT_EQ(form.database, kept) << db;
    }
}

TEST(ConnectionForm, FlavourCycleTakesItsEngineAndDefaults) {
    TuiConnectionForm form;
    form.host = "db.internal";
    cycle_flavor(form, 1);
    EXPECT_EQ(form.flavor, cfg::DbFlavor::MariaDb);
    EXPECT_EQ(form.db_type, cfg::DbType::MySQL);
    EXPECT_EQ(form.host, "db.internal");
    EXPECT_EQ(form.port, "3306");
    EXPECT_EQ(form.username, "root");
    TuiConnectionForm back;
    back.username = "admin";
    cycle_flavor(back, -1);
    EXPECT_EQ(back.flavor, cfg::DbFlavor::Redshift);
    EXPECT_EQ(back.port, "5439");
    EXPECT_EQ(back.username, "admin");
    cycle_flavor(back, 1);
    EXPECT_FALSE(back.flavor);
    EXPECT_EQ(back.port, "5439");
}

TEST(ConnectionForm, TabVisitsOnlyTheFieldsOfTheEngine) {
    AppState state = fresh();
    open_new_connection(state);
    std::vector<F> seen;
    for (int i = 0; i < 12; ++i) {
        press(state, Key::Tab);
        seen.push_back(state.connection_form.focus);
    }
    EXPECT_EQ(seen, (std::vector<F>{F::Uri, F::Flavor, F::Engine, F::Host, F::Port, F::AuthSelector, F::Username,
                                    F::Password, F::DatabaseName, F::TlsMode, F::CaCertificate, F::Name}));
}

TEST(ConnectionForm, AUrlFillsTheFieldsAndLeavesNoPasswordInSight) {
    AppState state = fresh();
    open_new_connection(state);
    press(state, Key::Tab);
    type(state, U"mysql://bob:s%40cret@db.example:3310/shop?ssl-mode=REQUIRED");
    press(state, Key::Enter);
    const auto& form = state.connection_form;
    EXPECT_EQ(state.status, "Champs remplis depuis l'URL");
    EXPECT_EQ(form.db_type, cfg::DbType::MySQL);
    EXPECT_EQ(form.host, "db.example");
    EXPECT_EQ(form.port, "3310");
    EXPECT_EQ(form.username, "bob");
    EXPECT_EQ(form.password, "s@cret");
    EXPECT_EQ(form.database, "shop");
    EXPECT_EQ(form.uri, "");  // the URL held the password
    EXPECT_EQ(state.modal, TuiModal::NewConnection);

    // The form shows the password masked and says the certificate goes unchecked.
    const std::string all = drawn_text(state, term::Size{120, 40});
    EXPECT_EQ(all.find("s@cret"), std::string::npos) << all;
    EXPECT_NE(all.find("Password: ••••••"), std::string::npos) << all;
    EXPECT_NE(all.find("Type: MySQL / MariaDB"), std::string::npos) << all;
    EXPECT_TRUE(tls_warning(form));  // REQUIRED encrypts but checks no certificate
}

TEST(ConnectionForm, EmptyFieldsShowWhatTheyAreFor) {
    AppState state = fresh();
    open_new_connection(state);
    set_form_engine(state.connection_form, cfg::DbType::MongoDB);
    const std::string all = drawn_text(state, term::Size{140, 40});
    EXPECT_NE(all.find("URI: mongodb://… ou mongodb+srv://… (ou hôte et port)"), std::string::npos) << all;
    EXPECT_NE(all.find("Base d'authentification: admin"), std::string::npos) << all;
    EXPECT_NE(all.find("Base par défaut: vide = toutes"), std::string::npos) << all;
}

std::vector<std::string> drawn_lines(AppState& state, term::Size size) {
    std::vector<std::string> lines;
    std::string all = drawn_text(state, size);
    for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(all.substr(start, end - start));
    }
    return lines;
}
// The line holding `text`, or -1.
int line_of(const std::vector<std::string>& lines, std::string_view text) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Each row is a text line over a border line; Port and the sign-in method share a row; the
// corner hints say what the value implies.
TEST(ConnectionForm, RowsAreTwoLinesWithCornerHints) {
    AppState state = fresh();
    open_new_connection(state);
    auto& form = state.connection_form;
    set_form_engine(form, cfg::DbType::Postgres);
    auto lines = drawn_lines(state, term::Size{120, 40});
    const int name = line_of(lines, "Name: ");
    const int port = line_of(lines, "Port: 5432");
    const int ca = line_of(lines, "Certificat CA: ");
    ASSERT_GE(name, 0);
    ASSERT_GE(port, 0);
    EXPECT_EQ(ca - name, 20) << "eleven rows of two lines";
    EXPECT_NE(lines[static_cast<std::size_t>(name + 1)].find("────"), std::string::npos);
    // "Auth" starts 16 columns after "Port".
    const auto& row = lines[static_cast<std::size_t>(port)];
    const auto port_at = base::display_width(row.substr(0, row.find("Port: ")));
    const auto auth_at = base::display_width(row.substr(0, row.find("Auth: Mot de passe")));
    EXPECT_EQ(auth_at - port_at, 16u) << row;

    form.iam = true;
    form.username = "ann@example.com";
    form.ssl_mode = cfg::SslMode::Prefer;
    lines = drawn_lines(state, term::Size{120, 40});
    const int account = line_of(lines, "Compte Google: ann@example.com");
    ASSERT_GE(account, 0);
    EXPECT_NE(lines[static_cast<std::size_t>(account + 1)].find(" utilisateur base : ann@example.com ─"), std::string::npos)
        << lines[static_cast<std::size_t>(account + 1)];
    const int ssl = line_of(lines, "SSL: Préféré");
    ASSERT_GE(ssl, 0);
    EXPECT_NE(lines[static_cast<std::size_t>(ssl + 1)].find(" IAM : au moins Obligatoire ─"), std::string::npos);

    set_form_engine(form, cfg::DbType::Azure);
    form.host = "srv.database.usgovcloudapi.net";
    lines = drawn_lines(state, term::Size{120, 40});
    const int host = line_of(lines, "Host: srv.database.usgovcloudapi.net");
    ASSERT_GE(host, 0);
    EXPECT_NE(lines[static_cast<std::size_t>(host + 1)].find(" Azure Government ─"), std::string::npos);
    EXPECT_EQ(line_of(lines, "Port: 1433") - host, 2);

    set_form_engine(form, cfg::DbType::MongoDB);
    form.uri = "mongodb://h:27017";
    lines = drawn_lines(state, term::Size{120, 40});
    const int user = line_of(lines, "Username: ");
    ASSERT_GE(user, 0);
    EXPECT_NE(lines[static_cast<std::size_t>(user + 1)].find(" ignoré : utilisateur de l'URI ─"), std::string::npos);
}

TEST(FolderPrompt, AsksOnFourLines) {
    AppState state = fresh();
    state.folder_prompt = FolderPromptState{folder_prompt::NewFolder{}, "Work/Db", 7};
    state.modal = TuiModal::FolderPrompt;
    const auto lines = drawn_lines(state, term::Size{100, 30});
    const int question = line_of(lines, "Folder path (A/B):");
    ASSERT_GE(question, 0);
    EXPECT_NE(lines[static_cast<std::size_t>(question + 1)].find("> Work/Db"), std::string::npos);
    EXPECT_NE(lines[static_cast<std::size_t>(question + 3)].find("Enter: confirm  Esc: cancel"), std::string::npos);
    EXPECT_NE(lines[static_cast<std::size_t>(question - 1)].find(" New folder "), std::string::npos);
}

TEST(ConnectionForm, TlsWarningWhileTheCertificateGoesUnchecked) {
    TuiConnectionForm form;
    EXPECT_FALSE(tls_warning(form));  // no password, nothing to lose
    form.password = "pw";
    EXPECT_TRUE(tls_warning(form));  // the default, Prefer
    form.ssl_mode = cfg::SslMode::Disable;
    EXPECT_TRUE(tls_warning(form));
    form.ssl_mode = cfg::SslMode::VerifyFull;
    EXPECT_FALSE(tls_warning(form));
    set_form_engine(form, cfg::DbType::SQLite);
    form.ssl_mode = cfg::SslMode::Prefer;
    EXPECT_FALSE(tls_warning(form));
}

TEST(ConnectionForm, SavingRefusesBadNamesAndPortsAndDropsHiddenFields) {
    AppState state = fresh();
    state.config.connections.push_back(cfg::ConnectionConfig{});
    state.config.connections.back().name = "taken";
    open_new_connection(state);
    clear_field(state);
    press(state, Key::Enter);
    EXPECT_EQ(state.status, "Le nom de la connexion est vide");
    type(state, U"taken");
    press(state, Key::Enter);
    EXPECT_EQ(state.status, "Une connexion porte déjà ce nom : taken");
    press(state, Key::Backspace);
    type(state, U"2");
    state.connection_form.focus = F::Port;
    clear_field(state);
    type(state, U"7a0000");  // the letter is not taken
    EXPECT_EQ(state.connection_form.port, "70000");
    press(state, Key::Enter);
    EXPECT_EQ(state.status, "Port invalide : « 70000 »");
    EXPECT_EQ(state.modal, TuiModal::NewConnection);

    // Azure with a managed identity has no password: one typed before is not kept.
    state.connection_form.port = "1433";
    state.connection_form.password = "typed-before";
    set_form_engine(state.connection_form, cfg::DbType::Azure);
    state.connection_form.azure_auth_method = cfg::AzureAuthMethod::ManagedIdentity;
    state.connection_form.username = "";
    press(state, Key::Enter);
    ASSERT_EQ(state.modal, TuiModal::None) << state.status;
    EXPECT_EQ(state.status, "Added connection: take2");
    ASSERT_EQ(state.config.connections.size(), 2u);
    EXPECT_FALSE(state.config.connections[1].password);
    EXPECT_EQ(state.config.connections[1].port, 1433);
}

TEST(ConnectionForm, AzureTenantAndManagedIdentityAreChecked) {
    struct Case {
        cfg::AzureAuthMethod method;
        std::string tenant, client, username, status;
    };
    const std::string guid = "0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b";
    const Case cases[] = {
        {cfg::AzureAuthMethod::InteractiveBrowser, "Common", "", "",
         "Indique le tenant de ton organisation (GUID ou domaine) ou laisse-le vide, pas « common »"},
        {cfg::AzureAuthMethod::InteractiveBrowser, "bad tenant!", "", "",
         "Le tenant doit être un GUID ou un nom de domaine (lettres, chiffres, « . » et « - »)"},
        {cfg::AzureAuthMethod::InteractiveBrowser, "contoso.com", "app", "",
         "L'ID client de l'application doit être un GUID"},
        {cfg::AzureAuthMethod::ManagedIdentity, "", "", "my-identity",
         "« my-identity » n'est pas un ID client d'identité managée : attendu un GUID "
         "(xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx), ou laisse vide pour l'identité système"},
        // The same texts pass where the method does not use them.
        {cfg::AzureAuthMethod::Credentials, "common", "app", "my-identity", "Added connection: az"},
        {cfg::AzureAuthMethod::InteractiveBrowser, " contoso.com ", guid, "", "Added connection: az"},
        {cfg::AzureAuthMethod::ManagedIdentity, "", "", " " + guid + " ", "Added connection: az"},
    };
    for (const auto& c : cases) {
        AppState state = fresh();
        open_new_connection(state);
        set_form_engine(state.connection_form, cfg::DbType::Azure);
        auto& form = state.connection_form;
        form.name = "az";
        form.azure_auth_method = c.method;
        form.tenant_id = c.tenant;
        form.azure_client_id = c.client;
        form.username = c.username;
        press(state, Key::Enter);
        EXPECT_EQ(state.status, c.status) << c.tenant << c.client << c.username;
        EXPECT_EQ(state.config.connections.size(), c.status.starts_with("Added") ? 1u : 0u);
    }
}

// Editing a connection's tenant or deleting it leaves no cached browser sign-in behind, unless
// another connection still signs in with it.
TEST(ConnectionForm, ACachedSignInIsForgottenOnceNoConnectionUsesIt) {
    const auto process = engine::secrets::secret_store();
    const auto cached = [&](const std::string& key) { return process.store.get(key).value().has_value(); };
    const auto gone_soon = [&](const std::string& key) {
        for (int i = 0; i < 400 && cached(key); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return !cached(key);
    };
    const std::string tag = std::to_string(::getpid());
    cfg::ConnectionConfig a;
    a.name = "forget-a-" + tag;
    a.db_type = cfg::DbType::Azure;
    a.azure_auth_method = cfg::AzureAuthMethod::InteractiveBrowser;
    a.host = "srv.database.windows.net";
    a.username = a.name + "@example.com";
    a.tenant_id = "0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b";
    cfg::ConnectionConfig b = a;
    b.name = "forget-b-" + tag;
    const std::string key = *engine::db::connection_sign_in_key(a);
    ASSERT_TRUE(process.store.set(key, "rt").has_value());

    AppState state = fresh();
    state.config.connections = {a, b};
    state.focus = Focus::Connections;
    state.selected_connection = 0;
    // a's tenant changes, but b still signs in with the old key.
    press(state, KeyEvent{Key::Char, U'e', 0, 0});
    ASSERT_EQ(state.modal, TuiModal::EditConnection);
    state.connection_form.tenant_id = "contoso.com";
    press(state, Key::Enter);
    ASSERT_EQ(state.status, "Updated connection: " + a.name);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(cached(key));
    // Deleting b, the last user of the key, forgets it.
    state.selected_connection = 1;
    press(state, KeyEvent{Key::Char, U'd', 0, 0});
    press(state, KeyEvent{Key::Char, U'y', 0, 0});
    ASSERT_EQ(state.status, "Deleted connection: " + b.name);
    EXPECT_TRUE(gone_soon(key));

    // An edit that moves the key away from its only user forgets it too.
    const std::string new_key = *engine::db::connection_sign_in_key(state.config.connections[0]);
    ASSERT_TRUE(process.store.set(new_key, "rt").has_value());
    state.selected_connection = 0;
    press(state, KeyEvent{Key::Char, U'e', 0, 0});
    state.connection_form.tenant_id = "fabrikam.com";
    press(state, Key::Enter);
    ASSERT_EQ(state.status, "Updated connection: " + a.name);
    EXPECT_TRUE(gone_soon(new_key));
}

TEST(ConnectionForm, MongoUriPasswordMovesToThePasswordField) {
    AppState state = fresh();
    open_new_connection(state);
    set_form_engine(state.connection_form, cfg::DbType::MongoDB);
    state.connection_form.name = "m";
    state.connection_form.uri = "mongodb://ann:pw@h:27017/db";
    state.connection_form.focus = F::Name;
    press(state, Key::Enter);
    ASSERT_EQ(state.config.connections.size(), 1u) << state.status;
    const auto& c = state.config.connections[0];
    EXPECT_EQ(c.uri, "mongodb://ann@h:27017/db");
    EXPECT_EQ(c.password, "pw");
    EXPECT_FALSE(c.username);
    EXPECT_EQ(c.hidden_schemas, (std::vector<std::string>{"config", "local"}));
}

// Enter on a URI fills the form; a second Enter saves (a MongoDB URI stays in its field,
// so it used to be read again for ever). A file path names a SQLite database and drops
// what the default PostgreSQL form held.
TEST(ConnectionForm, SecondEnterOnTheUriSavesAndAPathMeansSqlite) {
    AppState state = fresh();
    open_new_connection(state);
    press(state, Key::Tab);
    type(state, U"mongodb://ann:pw@h:27017/db");
    press(state, Key::Enter);
    EXPECT_EQ(state.status, "Champs remplis depuis l'URL");
    EXPECT_EQ(state.connection_form.db_type, cfg::DbType::MongoDB);
    EXPECT_EQ(state.modal, TuiModal::NewConnection);
    press(state, Key::Enter);
    EXPECT_EQ(state.modal, TuiModal::None) << state.status;
    ASSERT_EQ(state.config.connections.size(), 1u);
    EXPECT_EQ(state.config.connections[0].uri, "mongodb://ann@h:27017/db");
    // Typing in the field again makes Enter read it again.
    open_new_connection(state);
    press(state, Key::Tab);
    type(state, U"mongodb://h2/x");
    press(state, Key::Enter);
    press(state, Key::End);
    type(state, U"y");
    press(state, Key::Enter);
    EXPECT_EQ(state.modal, TuiModal::NewConnection);
    EXPECT_EQ(state.connection_form.database, "xy");

    for (const std::u32string path : {U"/srv/data/app.db", U"sqlite:///srv/data/app.db", U"./app.sqlite3"}) {
        open_new_connection(state);
        press(state, Key::Tab);
        type(state, path);
        press(state, Key::Enter);
        const auto& form = state.connection_form;
        EXPECT_EQ(state.status, "Champs remplis depuis l'URL");
        EXPECT_EQ(form.db_type, cfg::DbType::SQLite);
        EXPECT_TRUE(form.database == "/srv/data/app.db" || form.database == "./app.sqlite3") << form.database;
        EXPECT_EQ(form.host, "");
        EXPECT_EQ(form.port, "");
        EXPECT_EQ(form.username, "");
        EXPECT_EQ(form.uri, "");
    }
}

// Without a desktop keyring the form says, before saving, that the password goes into
// the configuration file, and the saved message says where.
TEST(ConnectionForm, WithoutAKeyringThePasswordsPlaceIsSaid) {
    AppState state = fresh();
    state.passwords_in_file = true;
    open_new_connection(state);
    state.connection_form.password = "pw";
    const std::string all = drawn_text(state, term::Size{80, 24});
    EXPECT_NE(all.find("sans trousseau : config.toml, 0600"), std::string::npos) << all;
    state.connection_form.name = "k";
    state.connection_form.focus = F::Name;
    press(state, Key::Enter);
    EXPECT_NE(state.status.find("no keyring: its password is kept in "), std::string::npos) << state.status;
    EXPECT_NE(state.status.find("(mode 0600)"), std::string::npos) << state.status;
    state.passwords_in_file = false;
    open_new_connection(state);
    state.connection_form.password = "pw";
    EXPECT_EQ(drawn_text(state, term::Size{100, 40}).find("sans trousseau"), std::string::npos);
}

TEST(ConnectionForm, EditingKeepsOrRenamesAndEscCancels) {
    AppState state = fresh();
    cfg::ConnectionConfig c;
    c.name = "one";
    c.host = "h";
    c.port = 5433;
    c.password = "pw";
    state.config.connections.push_back(c);
    state.focus = Focus::Connections;
    press(state, KeyEvent{Key::Char, U'e', 0, 0});
    ASSERT_EQ(state.modal, TuiModal::EditConnection);
    EXPECT_EQ(state.connection_form.port, "5433");
    type(state, U"x");
    press(state, Key::Enter);
    EXPECT_EQ(state.status, "Updated connection: onex");
    EXPECT_EQ(state.config.connections[0].name, "onex");
    EXPECT_EQ(state.config.connections[0].password, "pw");
    press(state, KeyEvent{Key::Char, U'n', 0, 0});
    ASSERT_EQ(state.modal, TuiModal::NewConnection);
    press(state, Key::Esc);
    EXPECT_EQ(state.status, "Cancelled");
    EXPECT_EQ(state.config.connections.size(), 1u);
}

TEST(EngineLabel, AdminUsersAndFormLabels) {
    for (const auto* name : {"sa", " root ", "postgres"}) {
        EXPECT_TRUE(engine::db::is_default_admin_user(name)) << name;
    }
    for (const auto* name : {"admin", "", "Root"}) {
        EXPECT_FALSE(engine::db::is_default_admin_user(name)) << name;
    }
    EXPECT_EQ(engine::db::db_type_label(cfg::DbType::MySQL), "MySQL / MariaDB");
    EXPECT_EQ(engine::db::db_type_label(cfg::DbType::Redis), "Redis");
}

}  // namespace
}  // namespace ql::tui
