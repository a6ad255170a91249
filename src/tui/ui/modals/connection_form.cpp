/*
 * Draws the form for creating or editing a connection, reading the state and changing nothing in
 * it. Small lambdas turn a field into its label, value, placeholder and corner note according to
 * the engine, the sign-in method and the flavor, and draw_row puts them together. The end of the
 * function collects the fields that apply, picks the first row so that the focused one is in view,
 * and draws downwards until the box is full. Label texts also steer the placeholders and notes, so
 * they are more than display strings.
 */
#include "tui/ui/modals/modals.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "lib/term/widgets.hpp"
#include "tui/ui/widgets/widgets.hpp"
#include "engine/db/engine_label.hpp"
#include "engine/db/entra_authority.hpp"
#include "engine/db/gcp_iam.hpp"
#include "tui/state/connection_form.hpp"

namespace ql::tui {

using term::Constraint;
using term::Direction;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;
namespace cfg = ql::engine::config;

namespace {

// Maps a TLS mode to the text shown in its row. The switch has no default and a value outside the
// listed modes gives an empty string.
std::string_view ssl_label(engine::config::SslMode mode) {
    using M = engine::config::SslMode;
    switch (mode) {
        case M::Disable: return "Désactivé";
        case M::Prefer: return "Préféré";
        case M::Require: return "Obligatoire";
        case M::VerifyCa: return "Vérifier l'autorité (CA)";
        case M::VerifyFull: return "Vérification complète";
    }
    return "";
}

// Strips blanks from both ends and returns a view into the caller's text, which must outlive it.
// For "  a b " the first kept index is 2 and the last is 4, so the length is 4 - 2 + 1 = 3.
std::string_view trimmed_view(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Blank text has to leave here, since substr throws when it is given npos as its start.
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

void draw_connection_form(term::Buffer& buf, const Rect popup, const AppState& state) {
    // Clearing comes before the border and rows so that what was drawn under the popup does not
    // show through.
    term::clear(popup, buf);
    const bool editing = state.modal == TuiModal::EditConnection;
    bordered(Line(editing ? " Edit Connection " : " New Connection "), term::kCyan).render(popup, buf);
    using F = ConnectionField;
    using engine::config::DbType;
    const auto& form = state.connection_form;
    const DbType engine = form.db_type;
    // Two columns are kept free on each side and one row at top and bottom: a 60 by 20 popup gives
    // 56 by 18. The tests stop a tiny popup from wrapping round to a huge unsigned size.
    const Rect inner{u16(popup.x + 2), u16(popup.y + 1), u16(popup.width > 4 ? popup.width - 4 : 0),
                     u16(popup.height > 2 ? popup.height - 2 : 0)};
    std::uint16_t y = inner.y;
    // The label depends on the engine and sign-in method, and placeholder_of and corner_hint_of
    // compare against "Compte Google", "ID client", "Compte" and "Username". Rewording one of
    // these here without changing the comparisons silently drops its placeholder or note.
    const auto label_of = [&](F f) -> std::string {
        switch (f) {
            case F::Name: return "Name";
            case F::Uri: return engine == DbType::MongoDB ? "URI" : "URL";
            case F::Flavor: return "Modèle";
            case F::Engine: return "Type";
            case F::AzureMethod: return "Auth";
            case F::Tenant: return form.azure_auth_method == engine::config::AzureAuthMethod::Interactive ? "Tenant ID" : "Tenant";
            case F::ClientId: return "ID app";
            case F::Host: return "Host";
            case F::Port: return "Port";
            case F::AuthSelector: return "Auth";
            case F::Username:
                // The IAM flag counts only for Postgres and MySQL, so a flag left set after
                // switching to another engine does not change the label.
                if (form.iam && (engine == DbType::Postgres || engine == DbType::MySQL)) {
                    return "Compte Google";
                }
                if (engine == DbType::Azure && form.azure_auth_method == engine::config::AzureAuthMethod::ManagedIdentity) {
                    return "ID client";
                }
                if (engine == DbType::Azure && form.azure_auth_method == engine::config::AzureAuthMethod::InteractiveBrowser) {
                    return "Compte";
                }
                return "Username";
            case F::Password: return "Password";
            case F::AuthDatabase: return "Base d'authentification";
            case F::DatabaseName:
                return engine == DbType::Redis ? "Base (0-15)" : engine == DbType::MongoDB ? "Base par défaut" : "Database";
            case F::TlsMode: return engine == DbType::MongoDB || engine == DbType::Redis ? "TLS" : "SSL";
            case F::CaCertificate: return "Certificat CA";
        }
        return "";
    };
    // Gives the text shown after the label. Choices are spelled out here, while the remaining
    // fields come from field_text, with an empty string where it has no text to offer.
    const auto value_of = [&](F f) -> std::string {
        switch (f) {
            case F::Flavor: return form.flavor ? std::string(engine::db::flavor_display_name(*form.flavor)) : "Aucun";
            case F::Engine: return std::string(engine::db::db_type_label(engine));
            case F::AzureMethod:
                switch (form.azure_auth_method) {
                    case engine::config::AzureAuthMethod::Credentials: return "SQL Credentials";
                    case engine::config::AzureAuthMethod::Interactive: return "Azure CLI";
                    case engine::config::AzureAuthMethod::ManagedIdentity: return "Managed Identity";
                    case engine::config::AzureAuthMethod::InteractiveBrowser: return "Azure AD (navigateur)";
                }
                return "";
            case F::AuthSelector: return form.iam ? "IAM Google Cloud" : "Mot de passe";
            case F::TlsMode: return std::string(ssl_label(form.ssl_mode));
            case F::Password: {
                // Masked: one dot per character.
                std::string dots;
                for (std::size_t i = 0; i < base::char_count(form.password); ++i) {
                    dots += "•";
                }
                return dots;
            }
            default: {
                const auto* text = field_text(form, f);
                return text != nullptr ? *text : std::string();
            }
        }
    };
    // What an empty field is for.
    const auto placeholder_of = [&](F f, const std::string& label) -> std::string {
        using engine::config::DbFlavor;
        switch (f) {
            case F::Uri:
                return engine == DbType::MongoDB ? "mongodb://… ou mongodb+srv://… (ou hôte et port)"
                       : engine == DbType::Redis ? "redis://… ou rediss://… (Entrée remplit les champs)"
                                                 : "";
            case F::Tenant:
                return form.azure_auth_method == engine::config::AzureAuthMethod::InteractiveBrowser ? "auto" : "";
            case F::ClientId: return "auto";
            case F::Host:
                // The flavor is optional and must be tested before it is dereferenced below.
                if (!form.flavor) {
                    return "";
                }
                switch (*form.flavor) {
                    case DbFlavor::MariaDb:
                    case DbFlavor::TimescaleDb: return "localhost";
                    case DbFlavor::PlanetScale: return "aws.connect.psdb.cloud";
                    case DbFlavor::CockroachDb: return "free-tier.gcp-us-central1.cockroachlabs.cloud";
                    case DbFlavor::Supabase: return "db.xxxxxxxx.supabase.co";
                    case DbFlavor::Neon: return "ep-xxxxxxxx.eu-central-1.aws.neon.tech";
                    case DbFlavor::Redshift: return "cluster.xxxxxxxx.eu-west-1.redshift.amazonaws.com";
                }
                return "";
            case F::Username:
                if (label == "Compte Google") {
                    return "prenom.nom@exemple.com";
                }
                if (label == "ID client") {
                    return "vide = identité système";
                }
                if (label == "Compte") {
                    return "facultatif";
                }
                return engine == DbType::Redis ? "utilisateur ACL (facultatif)" : "";
            case F::AuthDatabase: return "admin";
            case F::DatabaseName:
                return engine == DbType::MongoDB                                  ? "vide = toutes"
                       : engine == DbType::Postgres || engine == DbType::MySQL ? "facultative"
                                                                                  : "";
            case F::CaCertificate: return "utilisé en mode Vérifier";
            default: return "";
        }
    };
    const bool pg_or_my = engine == DbType::Postgres || engine == DbType::MySQL;
    // The small note at the bottom right of a row, for what the row's value implies.
    const auto corner_hint_of = [&](F f, const std::string& label) -> std::string {
        using engine::db::NationalCloud;
        if (f == F::Host && engine == DbType::Azure) {
            switch (engine::db::azure_cloud_of_host(form.host)) {
                case NationalCloud::Public: return " Azure (cloud public) ";
                case NationalCloud::UsGovernment: return " Azure Government ";
                case NationalCloud::China: return " Azure Chine (21Vianet) ";
            }
        }
        // Shown only once something is typed, as an empty password leaves nothing to store.
        if (f == F::Password && !form.password.empty() && state.passwords_in_file == true) {
            // Said before saving: without a keyring the password goes into the file.
            return " sans trousseau : config.toml, 0600 ";
        }
        if (f == F::Username && label == "Compte Google" && !form.username.empty()) {
            return fmt::format(" utilisateur base : {} ", engine::db::gcp_iam_database_user(engine, form.username));
        }
        // The URI is trimmed first, so one made only of spaces does not count as given and the
        // username is not reported as ignored.
        if (f == F::Username && label == "Username" && engine == DbType::MongoDB && !trimmed_view(form.uri).empty()) {
            return " ignoré : utilisateur de l'URI ";
        }
        // With IAM on, the two modes weaker than Require get this note; the selected mode itself
        // is still displayed unchanged.
        if (f == F::TlsMode && pg_or_my && form.iam &&
            (form.ssl_mode == engine::config::SslMode::Disable || form.ssl_mode == engine::config::SslMode::Prefer)) {
            return " IAM : au moins Obligatoire ";
        }
        return "";
    };
    // One row: its text line and a bottom border line, Cyan when focused.
    const auto draw_row = [&](F f, Rect row) {
        const bool focused = form.focus == f;
        const Style style = fg(focused ? term::kCyan : term::kGray);
        const std::string label = label_of(f);
        const std::string value = value_of(f);
        if (is_text_field(f)) {
            // The value scrolls so that the cursor and what is typed stay visible.
            const std::size_t label_w = base::display_width(label) + 2;
            const std::size_t avail = row.width > label_w ? row.width - label_w : 0;
            const auto* text = field_text(form, f);
            const std::size_t cursor_in_value =
                !focused ? 0
                : f == F::Password
                    ? base::char_count(form.password.substr(0, std::min(form.cursor, form.password.size())))
                    : std::min(form.cursor, text->size());
            const ShownField shown = scrolled_field(value, cursor_in_value, avail);
            buf.set_line(row.x, row.y, Line(std::vector<Span>{{label + ": ", style}, {shown.text, style}}), row.width);
            // The placeholder goes where the value would start and is drawn before the cursor,
            // which therefore stays visible on top of it.
            if (value.empty()) {
                const std::size_t at = base::char_count(label) + 2;
                if (at < row.width) {
                    buf.set_line(u16(row.x + at), row.y, Line(placeholder_of(f, label), fg(term::kDarkGray)),
                                 u16(row.width - at));
                }
            }
            if (focused) {
                // The cursor is held to the row's last column: with x 2 and width 16 it goes no
                // further than column 17.
                draw_text_cursor(buf, u16(std::min<std::size_t>(row.x + label_w + shown.cursor_col, row.x + row.width - 1u)),
                                 row.y);
            }
        } else {
            // The sign-in selector shares its line with the port, so it gets the shorter hint.
            const std::string hint = !focused ? "" : f == F::AuthSelector ? " ←/→" : " (←/→ to change)";
            buf.set_line(row.x, row.y, Line(fmt::format("{}: {}{}", label, value, hint), style), row.width);
        }
        // A row cut to one line at the bottom of the box keeps its text and loses its border, note
        // and warning.
        if (row.height >= 2) {
            std::string border;
            for (std::uint16_t i = 0; i < row.width; ++i) {
                border += "─";
            }
            buf.set_line(row.x, u16(row.y + 1), Line(border, style), row.width);
            draw_corner_hint(buf, row, corner_hint_of(f, label));
            // The form has no spare line for the warning: it sits on the TLS row it is about.
            if (f == F::TlsMode) {
                // Drawn after the ordinary note, so where both apply the warning takes the corner.
                if (auto warning = tls_warning(form)) {
                    const std::string text = " " + *warning + " ";
                    if (base::char_count(text) < row.width) {
                        draw_corner_hint(buf, row, text, fg(term::kYellow));
                    } else {
                        buf.set_line(row.x, u16(row.y + 1), Line(text, fg(term::kYellow)), row.width);  // cut, never hidden
                    }
                }
            }
        }
    };
    // The rows shown, and the first one drawn: a form taller than its box scrolls so that
    // the focused field is in sight.
    std::vector<F> shown_rows;
    std::size_t focus_row = 0;
    // Casting the index needs the enumerators to run from 0 without gaps; their order is also the
    // order of the rows.
    for (std::size_t id = 0; id < kConnectionFieldCount; ++id) {
        const auto f = static_cast<F>(id);
        // The sign-in selector never gets a row of its own, as it is drawn beside the port.
        if (f == F::AuthSelector || is_form_field_hidden(f, engine, form.azure_auth_method, form.iam)) {
            continue;
        }
        // Focus on the selector therefore counts as focus on the port row. If the focused field is
        // hidden, focus_row stays 0 and the form shows its top.
        if (f == form.focus || (f == F::Port && form.focus == F::AuthSelector)) {
            focus_row = shown_rows.size();
        }
        shown_rows.push_back(f);
    }
    // Each row takes two lines, so a height of 9 fits 4 whole rows. The minimum of 1 matters in a
    // very low box, where 0 would make the next line start past the focused row.
    const std::size_t fitting = std::max<std::size_t>(1, inner.height / 2u);
    // Scrolls just far enough to make the focused row the last whole one: with 4 fitting and focus
    // on row 6, drawing starts at 6 - 4 + 1 = 3 and covers rows 3 to 6.
    const std::size_t first_row = focus_row < fitting ? 0 : focus_row - fitting + 1;
    for (std::size_t i = first_row; i < shown_rows.size() && y < inner.y + inner.height; ++i) {
        const auto f = shown_rows[i];
        // The loop condition leaves at least one line here. With an inner height of 9, the fifth
        // row starts at offset 8 and gets a height of 1.
        const Rect row{inner.x, y, inner.width, u16(std::min<int>(2, inner.y + inner.height - y))};
        if (f == F::Port && pg_or_my) {
            // Port and the sign-in method share one row.
            const std::uint16_t left = std::min<std::uint16_t>(16, row.width);
            draw_row(F::Port, Rect{row.x, row.y, left, row.height});
            draw_row(F::AuthSelector, Rect{u16(row.x + left), row.y, u16(row.width - left), row.height});
        } else {
            draw_row(f, row);
        }
        y = u16(y + row.height);
    }
}

}  // namespace ql::tui
