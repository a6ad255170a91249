// Keyring entries through libsecret: one item per account in the default collection,
// found by the attributes service = "quietLighthouse" and account = <name>. Each item's
// secret also carries its account name (see ACCOUNT_MARKER). Secrets are read and written
// as bytes so that non-UTF-8 content is noticed instead of mangled.
// The path-level calls (one search, one read of many secrets) are in libsecret's
// "unstable" part, stable in practice since 0.18.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "engine/secrets/keyring.hpp"

namespace ql::engine::secrets {

namespace {

struct GErrorFree {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct SecretValueUnref {
    void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// g_utf8_validate_len stops at NUL bytes, which are valid UTF-8: check between them.
[[nodiscard]] bool is_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto nul = bytes.find('\0');
        const auto piece = bytes.substr(0, nul);
        if (!piece.empty() && g_utf8_validate_len(piece.data(), piece.size(), nullptr) == FALSE) {
            return false;
        }
        if (nul == std::string_view::npos) {
            break;
        }
        bytes.remove_prefix(nul + 1);
    }
    return true;
}

// An item's secret is ACCOUNT_MARKER, the account name, a NUL, then the value: one
// GetSecrets then tells every item's account as well as its value, where asking each
// item for its attributes costs a D-Bus round of its own (over 200 ms for 1,000 items).
// Items written before hold the bare value, which never starts with this marker: a base
// entry starts with its chunk count, and a chunk would need a NUL right after the
// program's name exactly at a chunk cut.
constexpr std::string_view ACCOUNT_MARKER{"quietLighthouse\0", 16};

struct Embedded {
    std::string_view account;
    std::string_view value;
};

// The account and value of a secret in the marked form; nothing for a bare value.
[[nodiscard]] std::optional<Embedded> embedded_account(std::string_view secret) {
    if (!secret.starts_with(ACCOUNT_MARKER)) {
        return std::nullopt;
    }
    secret.remove_prefix(ACCOUNT_MARKER.size());
    const auto end = secret.find('\0');
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return Embedded{secret.substr(0, end), secret.substr(end + 1)};
}

struct HashTableUnref {
    void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};

[[nodiscard]] std::string error_text(const ErrorPtr& error, std::string_view fallback) {
    if (error && error->message != nullptr) {
        return error->message;
    }
    return std::string(fallback);
}

struct ObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};

struct StrvFree {
    void operator()(gchar** strings) const noexcept { g_strfreev(strings); }
};

struct VariantUnref {
    void operator()(GVariant* variant) const noexcept { g_variant_unref(variant); }
};

// The "account" attribute of each item, item path → account, for items whose secret does
// not name it: every Properties.Get sent before the first answer is awaited, on a main
// context of this call alone.
std::expected<std::map<std::string, std::string>, std::string> item_accounts(
    GDBusConnection* connection, const std::vector<const gchar*>& paths) {
    struct Replies {
        std::map<std::string, std::string> accounts;
        std::optional<std::string> failure;
        std::size_t left = 0;
    } replies;
    struct Call {
        Replies* replies;
        std::string path;
    };
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    for (const gchar* path : paths) {
        ++replies.left;
        g_dbus_connection_call(
            connection, "org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                const std::unique_ptr<Call> call(static_cast<Call*>(data));
                --call->replies->left;
                GError* raw_error = nullptr;
                const std::unique_ptr<GVariant, VariantUnref> reply(
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
                const ErrorPtr error(raw_error);
                if (error || !reply) {
                    if (!call->replies->failure) {
                        call->replies->failure = error_text(error, "keyring attribute read failed");
                    }
                    return;
                }
                GVariant* boxed = nullptr;
                g_variant_get(reply.get(), "(v)", &boxed);
                const std::unique_ptr<GVariant, VariantUnref> attributes(boxed);
                const gchar* account = nullptr;
                if (attributes && g_variant_lookup(attributes.get(), "account", "&s", &account) &&
                    account != nullptr) {
                    call->replies->accounts.emplace(call->path, account);
                }
            },
            new Call{&replies, path});
    }
    while (replies.left > 0) {
        g_main_context_iteration(context, TRUE);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (replies.failure) {
        return std::unexpected(std::move(*replies.failure));
    }
    return std::move(replies.accounts);
}

class SecretServiceEntries final : public KeyringEntries {
public:
    SecretServiceEntries() {
        schema_.name = "quietLighthouse.Secret";
        schema_.flags = SECRET_SCHEMA_NONE;
        schema_.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema_.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // attributes[2] stays zeroed: the list's terminator.
    }

    std::expected<std::optional<std::string>, std::string> get_password(std::string_view account) override {
        auto name = attribute(account);
        if (!name) {
            return std::unexpected(std::move(name.error()));
        }
        GError* raw_error = nullptr;
        const ValuePtr value(secret_password_lookup_binary_sync(&schema_, nullptr, &raw_error, "service",
                                                                service_.c_str(), "account", name->c_str(),
                                                                static_cast<const char*>(nullptr)));
        const ErrorPtr error(raw_error);
        if (error) {
            return std::unexpected(error_text(error, "keyring lookup failed"));
        }
        if (!value) {
            return std::nullopt;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        std::string_view secret(bytes, length);
        if (const auto embedded = embedded_account(secret)) {
            // Written for another account (copied, or by some other writer): handing it out
            // under this name would send one server's password to another.
            if (embedded->account != *name) {
                return std::nullopt;
            }
            secret = embedded->value;
        }
        if (!is_utf8(secret)) {
            return std::unexpected(std::string("secret illisible (pas en UTF-8)"));
        }
        return std::string(secret);
    }

    std::expected<void, std::string> set_password(std::string_view account, std::string_view value) override {
        auto name = attribute(account);
        if (!name) {
            return std::unexpected(std::move(name.error()));
        }
        std::string bytes(ACCOUNT_MARKER);
        bytes.append(*name).push_back('\0');
        bytes.append(value);
        const ValuePtr secret(
            secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain"));
        if (!secret) {
            return std::unexpected(std::string("keyring store failed"));
        }
        const std::string label = service_ + ": " + *name;
        GError* raw_error = nullptr;
        const gboolean stored = secret_password_store_binary_sync(
            &schema_, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), nullptr, &raw_error, "service",
            service_.c_str(), "account", name->c_str(), static_cast<const char*>(nullptr));
        const ErrorPtr error(raw_error);
        if (error || stored == FALSE) {
            return std::unexpected(error_text(error, "keyring store failed"));
        }
        return {};
    }

    std::expected<bool, std::string> delete_entry(std::string_view account) override {
        auto name = attribute(account);
        if (!name) {
            return std::unexpected(std::move(name.error()));
        }
        GError* raw_error = nullptr;
        const gboolean removed =
            secret_password_clear_sync(&schema_, nullptr, &raw_error, "service", service_.c_str(), "account",
                                       name->c_str(), static_cast<const char*>(nullptr));
        const ErrorPtr error(raw_error);
        if (error) {
            return std::unexpected(error_text(error, "keyring delete failed"));
        }
        return removed != FALSE;
    }

    // Every entry in a handful of D-Bus calls, whatever their number: one search for the
    // items' paths and one GetSecrets for all their secrets, which name their accounts.
    // Items written before that name only in their attributes, asked for all at once.
    // (libsecret's own search that loads secrets sets up each item in turn: 1.5 s for
    // 1,000 entries.)
    std::expected<std::optional<std::map<std::string, std::string, std::less<>>>, std::string> all_passwords()
        override {
        // Another process (or thread) adding or removing an entry between the search and
        // the reads spoils that snapshot; a new one usually is whole.
        constexpr int ATTEMPTS = 3;
        for (int attempt = 1;; ++attempt) {
            bool changed = false;
            auto all = read_every_entry(changed);
            if (!changed || attempt == ATTEMPTS) {
                return all;
            }
        }
    }

private:
    using AllEntries =
        std::expected<std::optional<std::map<std::string, std::string, std::less<>>>, std::string>;

    // One snapshot; `changed` tells a failure that the keyring changing meanwhile explains.
    AllEntries read_every_entry(bool& changed) {
        GError* raw_error = nullptr;
        const std::unique_ptr<SecretService, ObjectUnref> service(
            secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error));
        ErrorPtr error(raw_error);
        if (error || !service) {
            return std::unexpected(error_text(error, "keyring unreachable"));
        }
        const std::unique_ptr<GHashTable, HashTableUnref> wanted(secret_attributes_build(
            &schema_, "service", service_.c_str(), static_cast<const char*>(nullptr)));
        gchar** raw_unlocked = nullptr;
        gchar** raw_locked = nullptr;
        raw_error = nullptr;
        const gboolean searched = secret_service_search_for_dbus_paths_sync(
            service.get(), &schema_, wanted.get(), nullptr, &raw_unlocked, &raw_locked, &raw_error);
        error.reset(raw_error);
        const std::unique_ptr<gchar*, StrvFree> unlocked(raw_unlocked);
        const std::unique_ptr<gchar*, StrvFree> locked(raw_locked);
        if (error || searched == FALSE) {
            return std::unexpected(error_text(error, "keyring search failed"));
        }
        if (locked && locked.get()[0] != nullptr) {
            return std::nullopt;  // locked entries: each is read alone, which unlocks it
        }
        std::map<std::string, std::string, std::less<>> entries;
        if (!unlocked || unlocked.get()[0] == nullptr) {
            return entries;
        }
        raw_error = nullptr;
        const std::unique_ptr<GHashTable, HashTableUnref> secrets(
            secret_service_get_secrets_for_dbus_paths_sync(
                service.get(), const_cast<const gchar**>(unlocked.get()), nullptr, &raw_error));
        error.reset(raw_error);
        if (error || !secrets) {
            return std::unexpected(error_text(error, "keyring read failed"));
        }
        // An account claimed by two items with different values is left to get_password,
        // which asks the keyring for the one item of that account.
        const auto claim = [&entries](std::string_view account, std::string_view secret) {
            if (!is_utf8(secret)) {
                return false;  // read alone, get_password gives the error
            }
            const auto [at, added] = entries.emplace(account, secret);
            return added || at->second == secret;
        };
        std::vector<const gchar*> bare;  // items written before, their account unknown
        for (gchar** path = unlocked.get(); *path != nullptr; ++path) {
            auto* value = static_cast<SecretValue*>(g_hash_table_lookup(secrets.get(), *path));
            if (value == nullptr) {
                changed = true;
                return std::nullopt;  // gone or changed meanwhile: read alone
            }
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            const std::string_view secret(bytes, length);
            const auto embedded = embedded_account(secret);
            if (!embedded) {
                bare.push_back(*path);
            } else if (!is_utf8(embedded->account)) {
                continue;  // no account name can be asked for that reaches this item
            } else if (!claim(embedded->account, embedded->value)) {
                return std::nullopt;
            }
        }
        if (bare.empty()) {
            return entries;
        }
        auto accounts = item_accounts(g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get())), bare);
        if (!accounts) {
            changed = true;  // an item gone since the search cannot be asked for its attributes
            return std::unexpected(std::move(accounts.error()));
        }
        for (const auto& [path, account] : *accounts) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(
                static_cast<SecretValue*>(g_hash_table_lookup(secrets.get(), path.c_str())), &length);
            if (!claim(account, std::string_view(bytes, length))) {
                return std::nullopt;
            }
        }
        return entries;
    }

    // D-Bus strings are NUL-free UTF-8; anything else would be truncated to another
    // account's name or make libsecret abort, so it is refused here.
    [[nodiscard]] static std::expected<std::string, std::string> attribute(std::string_view account) {
        if (account.find('\0') != std::string_view::npos || !is_utf8(account)) {
            return std::unexpected(std::string("nom de compte invalide pour le trousseau"));
        }
        return std::string(account);
    }

    SecretSchema schema_{};
    std::string service_{KEYRING_SERVICE};
};

}  // namespace

namespace {

// GLib prints its records (libsecret's, D-Bus's) on standard error, which is the terminal
// front end's screen; they belong in debug.log, filtered like the program's own.
void glib_log_record(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer /*data*/) {
    base::LogLevel ours = base::LogLevel::Debug;
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) {
        ours = base::LogLevel::Error;
    } else if ((level & G_LOG_LEVEL_WARNING) != 0) {
        ours = base::LogLevel::Warn;
    } else if ((level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) {
        ours = base::LogLevel::Info;
    }
    base::log(ours, "quietLighthouse::engine::secrets", "{}: {}", domain != nullptr ? domain : "GLib",
              message != nullptr ? message : "");
}

}  // namespace

void route_glib_log_records() {
    g_log_set_default_handler(glib_log_record, nullptr);
}

std::unique_ptr<KeyringEntries> secret_service_entries() {
    route_glib_log_records();
    return std::make_unique<SecretServiceEntries>();
}

}  // namespace ql::engine::secrets
