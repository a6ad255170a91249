// Keyring entries through libsecret: one item per account in the default collection,
// found by the attributes service = "quietLighthouse" and account = <name>. Secrets are
// read and written as bytes so that non-UTF-8 content is noticed instead of mangled.
#include <libsecret/secret.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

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

struct ObjectListFree {
    void operator()(GList* list) const noexcept { g_list_free_full(list, g_object_unref); }
};

struct HashTableUnref {
    void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};

[[nodiscard]] std::string error_text(const ErrorPtr& error, std::string_view fallback) {
    if (error && error->message != nullptr) {
        return error->message;
    }
    return std::string(fallback);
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
        const std::string_view secret(bytes, length);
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
        const ValuePtr secret(
            secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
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

    // One search that loads the secrets with the items: a few D-Bus calls in all, however
    // many connections there are.
    std::expected<std::optional<std::map<std::string, std::string, std::less<>>>, std::string> all_passwords()
        override {
        GError* raw_error = nullptr;
        GList* found = secret_password_search_sync(
            &schema_,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                           SECRET_SEARCH_LOAD_SECRETS),
            nullptr, &raw_error, "service", service_.c_str(), static_cast<const char*>(nullptr));
        const ErrorPtr error(raw_error);
        const std::unique_ptr<GList, ObjectListFree> items(found);
        if (error) {
            return std::unexpected(error_text(error, "keyring search failed"));
        }
        std::map<std::string, std::string, std::less<>> entries;
        for (GList* node = items.get(); node != nullptr; node = node->next) {
            if (!SECRET_IS_ITEM(node->data)) {
                return std::nullopt;
            }
            auto* item = SECRET_ITEM(node->data);
            const std::unique_ptr<GHashTable, HashTableUnref> attributes(secret_item_get_attributes(item));
            const auto* account =
                attributes ? static_cast<const char*>(g_hash_table_lookup(attributes.get(), "account"))
                           : nullptr;
            const ValuePtr value(secret_item_get_secret(item));
            if (account == nullptr || !value) {
                return std::nullopt;  // locked or unreadable: each entry is read alone
            }
            gsize length = 0;
            const gchar* bytes = secret_value_get(value.get(), &length);
            const std::string_view secret(bytes, length);
            if (!is_utf8(secret)) {
                return std::nullopt;  // read alone, get_password gives the error
            }
            entries.insert_or_assign(account, std::string(secret));
        }
        return entries;
    }

private:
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
