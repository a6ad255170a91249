/*
 * Runs the export and import dialog held in state.nosql.transfer. Each key passes through stages
 * in order: a running transfer ignores it, a pending overwrite question takes it as its answer,
 * then come the keys common to the dialog, and last those of the focused field. Enter checks the
 * input and sets state.pending_action; the transfer itself is not run here.
 */
#include "tui/key_handlers/dialogs.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "tui/actions/nosql_transfer.hpp"
#include "tui/state/text_edit.hpp"

namespace ql::tui {

namespace cfg = engine::config;
namespace nosql = engine::nosql;
using nosql::mongo::TransferFormat;
using term::Key;
using term::KeyEvent;

namespace {

std::string extension(TransferFormat format) { return std::string(nosql::mongo::transfer_extension(format)); }

// Moves the focus within the fields that transfer_form_fields lists for the current settings,
// wrapping at both ends. A focus that is not in that list counts as the first, so a step forward
// lands on the second.
void cycle_field(TuiNosqlTransfer& t, int direction) {
    const auto fields = transfer_form_fields(t);
    const auto at = std::find(fields.begin(), fields.end(), t.focus);
    const std::size_t i = at == fields.end() ? 0 : static_cast<std::size_t>(at - fields.begin());
    const std::size_t n = fields.size();
    t.focus = fields[direction > 0 ? (i + 1) % n : (i + n - 1) % n];
}

}  // namespace

void handle_nosql_transfer_key(AppState& state, const KeyEvent& k) {
    if (!state.nosql.transfer) {
        close_modal(state);
        return;
    }
    auto& t = *state.nosql.transfer;
    // While progress is set, keys are dropped here, Esc included, so the settings cannot change
    // under a running transfer.
    if (t.progress) {
        return;
    }
    // A non-empty existing_files means the replace question is on screen. The next key is its
    // answer: "y" or "o" goes ahead, and whatever else is pressed keeps the files and returns to
    // the dialog.
    if (!t.existing_files.empty()) {
        const bool yes = k.code == Key::Char && (k.ch == U'y' || k.ch == U'o') && (k.mods & term::kCtrl) == 0;
        // Cleared for both answers, otherwise the question would go on catching keys.
        t.existing_files.clear();
        if (yes) {
            state.pending_action = TuiModal::NoSqlTransfer;
        } else {
            set_status_message(state, "Annulé : fichiers existants gardés");
        }
        return;
    }
    using F = TransferField;
    const bool plain = (k.mods & (term::kCtrl | term::kAlt)) == 0;
    const auto is_char = [&](char32_t c) { return k.code == Key::Char && k.ch == c && plain; };
    switch (k.code) {
        case Key::Esc:
            close_modal(state);
            set_status_message(state, "Annulé");
            return;
        case Key::Tab:
            cycle_field(t, 1);
            return;
        case Key::BackTab:
            cycle_field(t, -1);
            return;
        case Key::Enter: {
            // In a MongoDB import, Enter on the path brings the checklist up to date and moves to
            // it. A second Enter, now on the items, goes on to the checks below.
            if (t.engine == cfg::DbType::MongoDB && t.mode == TransferMode::Import && t.focus == F::Path) {
                sync_import_checklist(t);
                t.focus = F::Items;
                return;
            }
            if (trimmed_text(t.path).empty()) {
                set_status_message(state, mongo_folder(t) ? "Dossier requis" : "Fichier requis");
                return;
            }
            // A result export needs no more than a path. The other modes also need a checked
            // collection for MongoDB or a selected database for Redis, where an import must have a
            // file extension that names a known format.
            if (t.mode != TransferMode::ResultExport) {
                if (t.engine == cfg::DbType::MongoDB) {
                    if (std::none_of(t.items.begin(), t.items.end(), [](const auto& i) { return i.checked; })) {
                        set_status_message(state, "Choisir au moins une collection (Espace)");
                        return;
                    }
                } else {
                    if (!selected_redis_database(t)) {
                        set_status_message(state, "Aucune base Redis");
                        return;
                    }
                    if (t.mode == TransferMode::Import && !nosql::mongo::transfer_format_from_path(trimmed_text(t.path))) {
                        set_status_message(state, "Extension attendue : .json, .jsonl ou .csv");
                        return;
                    }
                }
            }
            // Asked last, once the input is complete. If files would be replaced, the dialog stays
            // open and their list makes the next key an answer; the message names just the first
            // of them.
            t.existing_files = files_to_replace(t);
            if (!t.existing_files.empty()) {
                set_status_message(state, fmt::format("{} existe déjà : y pour remplacer, autre touche pour garder",
                                                      t.existing_files.front()));
                return;
            }
            state.pending_action = TuiModal::NoSqlTransfer;
            return;
        }
        default:
            break;
    }
    // Space steps forward like Right in the fields that cycle, and flips the switches like either
    // arrow.
    const bool step = k.code == Key::Left || k.code == Key::Right || is_char(U' ');
    switch (t.focus) {
        case F::Format:
            if (step) {
                const auto formats = allowed_formats(t);
                const auto at = std::find(formats.begin(), formats.end(), t.format);
                const std::size_t i = at == formats.end() ? 0 : static_cast<std::size_t>(at - formats.begin());
                const std::size_t n = formats.size();
                const TransferFormat old = t.format;
                // Adding n before subtracting keeps the unsigned index from going below zero: with
                // 3 formats, Left from 0 gives (0 + 3 - 1) % 3 = 2.
                t.format = formats[k.code == Key::Left ? (i + n - 1) % n : (i + 1) % n];
                const std::string old_suffix = "." + extension(old);
                // The file name follows the format, but just where its ending matches the old one:
                // with extensions json and csv, "out.json" becomes "out.csv" and "out.txt" stays.
                // MongoDB exports and imports keep their path as typed.
                if ((t.mode == TransferMode::ResultExport || t.engine == cfg::DbType::Redis) &&
                    t.path.ends_with(old_suffix)) {
                    t.path = t.path.substr(0, t.path.size() - old_suffix.size()) + "." + extension(t.format);
                    t.path_cursor = t.path.size();
                }
                // Without keep_text, iso_dates survives a format change for CSV alone.
                if (!t.keep_text && t.format != TransferFormat::Csv) {
                    t.iso_dates = false;
                }
                sync_import_checklist(t);
            }
            return;
        case F::Database:
            if (step && !t.databases.empty()) {
                // The default name is read before the index moves, because it depends on the
                // database. A path still equal to it follows the new database, while one the user
                // has edited is kept.
                const std::string old_default = default_redis_export_name(t);
                const std::size_t n = t.databases.size();
                t.database_index = k.code == Key::Left ? (t.database_index + n - 1) % n : (t.database_index + 1) % n;
                if (t.mode == TransferMode::Export && t.path == old_default) {
                    t.path = default_redis_export_name(t);
                    t.path_cursor = t.path.size();
                }
            }
            return;
        case F::Overwrite:
            if (step) {
                t.overwrite = !t.overwrite;
            }
            return;
        case F::IsoDates:
            if (step) {
                t.iso_dates = !t.iso_dates;
            }
            return;
        case F::KeepText:
            if (step) {
                t.keep_text = !t.keep_text;
                // Turning keep_text on clears iso_dates; turning it off again does not bring it
                // back.
                if (t.keep_text) {
                    t.iso_dates = false;
                }
            }
            return;
        case F::Items: {
            const std::size_t n = t.items.size();
            if (is_char(U' ') && t.item_index < n) {
                t.items[t.item_index].checked = !t.items[t.item_index].checked;
            } else if (is_char(U'a') || is_char(U'n')) {
                // "a" checks the whole list and "n" unchecks it.
                for (auto& item : t.items) {
                    item.checked = k.ch == U'a';
                }
            } else if ((k.code == Key::Up || is_char(U'k')) && n > 0) {
                t.item_index = (t.item_index + n - 1) % n;
            } else if ((k.code == Key::Down || is_char(U'j')) && n > 0) {
                t.item_index = (t.item_index + 1) % n;
            }
            return;
        }
        case F::Path:
        case F::Pattern:
        case F::Filter: {
            // Text fields use Up and Down to change field. In the checklist these keys move the
            // row instead.
            if (k.code == Key::Up || k.code == Key::Down) {
                cycle_field(t, k.code == Key::Down ? 1 : -1);
                return;
            }
            if (k.code == Key::Char && !plain) {
                return;
            }
            // Pattern and Filter edit the same string and cursor; Path has its own pair.
            std::string& text = t.focus == F::Path ? t.path : t.pattern;
            std::size_t& cursor = t.focus == F::Path ? t.path_cursor : t.pattern_cursor;
            // The text may have been replaced by a shorter one since the last key, so the cursor
            // is brought back inside it before editing.
            cursor = std::min(cursor, text.size());
            edit_line(text, cursor, k);
            return;
        }
    }
}

}  // namespace ql::tui
