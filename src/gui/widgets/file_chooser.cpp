/*
 * Runs a file dialog drawn by the window itself, split between state and drawing. ChooserModel
 * keeps the folder shown, its entries and what is chosen; each change of folder passes through go,
 * which drops the choice and reads the entries again. file_chooser draws one frame of that state,
 * turns clicks and typed text into calls on the model, and gives a result only in the frame where
 * the user accepts or cancels. InWindowDialogs holds the model and the callback between frames and
 * hands the result to that callback.
 */
#include "gui/widgets/file_chooser.hpp"

#include "gui/widgets/controls.hpp"
#include "gui/widgets/overlay.hpp"
#include "gui/widgets/text_field.hpp"
#include "gui/widgets/theme.hpp"


#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace ql::gui::widgets {

namespace fs = std::filesystem;

namespace {

// Only the 26 ASCII capitals change, so the bytes of UTF-8 characters stay as they are: "É.CSV"
// becomes "É.csv".
std::string lower_ascii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return s;
}

fs::path home_folder() {
    const char* home = std::getenv("HOME");
    return home != nullptr && *home != '\0' ? fs::path(home) : fs::path("/");
}

}  // namespace

// save_name_ reads request_, not the parameter, which has been moved from by then; this relies on
// request_ being declared first in the class.
ChooserModel::ChooserModel(FileRequest request) : request_(std::move(request)), save_name_(request_.proposed_name) {
    std::error_code ec;
    fs::path start = request_.folder;
    if (!start.empty() && !fs::is_directory(start, ec)) start = start.parent_path();  // a file: its folder
    // A path that does not exist is also cut to its parent above, and when go refuses that too the
    // home folder is shown.
    if (start.empty() || !go(start)) go(home_folder());
    error_.clear();
}

void ChooserModel::set_filter(std::size_t index) {
    filter_ = index;
    list();
}

// On refusal only error_ changes: the folder, entries and choice stay as they were. At the root,
// up passes the root again and stays there.
bool ChooserModel::go(const fs::path& folder) {
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) {
        error_ = "Dossier introuvable : " + folder.string();
        return false;
    }
    folder_ = fs::absolute(folder, ec).lexically_normal();
    // Normalising can leave a trailing slash: "/tmp/a/.." becomes "/tmp/", whose parent_path is
    // "/tmp". Without this step up would need two calls to leave such a folder. The root has no
    // file name either and is kept.
    if (folder_.has_filename() == false && folder_ != folder_.root_path()) folder_ = folder_.parent_path();
    chosen_.clear();
    error_.clear();
    typed_path_ = folder_.string();
    list();
    return true;
}

bool ChooserModel::go_typed() {
    std::error_code ec;
    fs::path typed = typed_path_;
    if (typed.empty()) {
        error_ = "Dossier introuvable : ";
        return false;
    }
    if (typed.is_relative()) typed = folder_ / typed;
    if (fs::is_directory(typed, ec)) return go(typed);
    // A file: its folder, with the file chosen (or named, to save under).
    if (!fs::is_directory(typed.parent_path(), ec) || (request_.kind != FileDialogKind::Save && !fs::exists(typed, ec)) ||
        request_.kind == FileDialogKind::Folder) {
        // Refused are a path whose parent is no folder, a missing file unless saving, and any file
        // when a folder is wanted.
        error_ = "Dossier introuvable : " + typed_path_;
        return false;
    }
    const std::string name = typed.filename().string();
    // This must come before the choice is stored, since go clears chosen_.
    if (!go(typed.parent_path())) return false;
    if (request_.kind == FileDialogKind::Save) {
        save_name_ = name;
    } else {
        chosen_ = {name};
    }
    return true;
}

std::string ChooserModel::title() const {
    if (!request_.title.empty()) return request_.title;
    switch (request_.kind) {
        case FileDialogKind::Folder: return "Choisir un dossier";
        case FileDialogKind::Save: return "Enregistrer sous";
        case FileDialogKind::OpenMany: return "Ouvrir des fichiers";
        case FileDialogKind::Open: break;
    }
    return "Ouvrir un fichier";
}

void ChooserModel::list() {
    entries_.clear();
    std::error_code ec;
    const FileFilter* filter = filter_ < request_.filters.size() ? &request_.filters[filter_] : nullptr;
    // Errors go to ec, so a folder that cannot be read ends the loop with the entries found so far
    // instead of throwing.
    for (fs::directory_iterator it(folder_, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::error_code e2;
        // is_directory follows links, so a link to a folder is listed as a folder.
        const bool folder = it->is_directory(e2);
        if (!folder) {
            if (request_.kind == FileDialogKind::Folder) continue;
            if (filter != nullptr && !filter->extensions.empty()) {
                // extension() keeps the dot and takes the last part only: "Y.CSV" gives ".csv" and
                // matches "csv", while "a.tar.gz" gives ".gz" and a filter on "tar.gz" would not
                // match it.
                const std::string ext = lower_ascii(it->path().extension().string());
                const bool match = std::ranges::any_of(filter->extensions,
                                                       [&](const std::string& e) { return ext == "." + lower_ascii(e); });
                if (!match) continue;
            }
        }
        entries_.push_back({name, folder, folder ? 0 : it->file_size(e2)});
    }
    std::ranges::sort(entries_, [](const ChooserEntry& a, const ChooserEntry& b) {
        if (a.folder != b.folder) return a.folder;
        const std::string la = lower_ascii(a.name);
        const std::string lb = lower_ascii(b.name);
        // The exact names decide last, which gives "a.csv" and "A.csv" a fixed order although
        // their lowered forms are equal.
        return la != lb ? la < lb : a.name < b.name;
    });
}

void ChooserModel::activate(std::size_t entry, bool add) {
    if (entry >= entries_.size()) return;
    const ChooserEntry& e = entries_[entry];
    if (e.folder) {
        if (request_.kind == FileDialogKind::Folder) {
            chosen_ = {e.name};
            return;
        }
        // go rebuilds entries_, which leaves e dangling; the path is built before the call and e
        // is not used after it.
        go(folder_ / e.name);
        return;
    }
    if (request_.kind == FileDialogKind::Save) {
        save_name_ = e.name;
        return;
    }
    if (request_.kind == FileDialogKind::OpenMany && add) {
        // A second click removes the name. Names stay in the order they were clicked, which is the
        // order accept returns.
        auto it = std::ranges::find(chosen_, e.name);
        if (it == chosen_.end()) {
            chosen_.push_back(e.name);
        } else {
            chosen_.erase(it);
        }
    } else {
        chosen_ = {e.name};
    }
}

void ChooserModel::enter(std::size_t entry) {
    if (entry >= entries_.size()) return;
    if (entries_[entry].folder) {
        go(folder_ / entries_[entry].name);
        return;
    }
    activate(entry, false);
}

// Compares names, so the mark survives a new listing of the same folder. When saving, chosen_
// stays empty and no row is marked.
bool ChooserModel::selected(std::size_t entry) const {
    return entry < entries_.size() && std::ranges::find(chosen_, entries_[entry].name) != chosen_.end();
}

std::optional<FileResult> ChooserModel::accept() {
    error_.clear();
    std::error_code ec;
    switch (request_.kind) {
        case FileDialogKind::Folder:
            return FileResult{chosen_.empty() ? folder_ : folder_ / chosen_.front()};
        case FileDialogKind::Open:
        case FileDialogKind::OpenMany: {
            if (chosen_.empty()) {
                error_ = "Choisissez un fichier.";
                return std::nullopt;
            }
            FileResult out;
            for (const std::string& name : chosen_) out.push_back(folder_ / name);
            return out;
        }
        case FileDialogKind::Save: {
            const std::string& name = save_name_;
            // A slash would let the name leave the folder, and a NUL byte would end it early in
            // the system call.
            if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
                name.find('\0') != std::string::npos) {
                error_ = "Nom de fichier invalide.";
                return std::nullopt;
            }
            // The folder without links in its path, and never a link as the file itself:
            // saving must not write through a link to some other file.
            const fs::path real = fs::canonical(folder_, ec);
            if (ec) {
                error_ = "Dossier introuvable : " + folder_.string();
                return std::nullopt;
            }
            const fs::path target = real / name;
            // symlink_status looks at the entry itself, where status would follow the link. A name
            // not yet in use gives not_found and passes both checks.
            const fs::file_status st = fs::symlink_status(target, ec);
            if (fs::is_symlink(st)) {
                error_ = "« " + name + " » est un lien symbolique : choisissez un autre nom.";
                return std::nullopt;
            }
            if (fs::is_directory(st)) {
                error_ = "« " + name + " » est un dossier.";
                return std::nullopt;
            }
            return FileResult{target};
        }
    }
    return std::nullopt;
}

std::optional<FileResult> file_chooser(Ui& ui, WidgetId id, ChooserModel& model) {
    std::optional<FileResult> outcome;
    const ModalResponse modal = ModalLayer::begin(ui, id, DialogWidth::Wide);
    if (modal.close_requested) outcome = FileResult{};
    if (modal.visible) {
        const FileRequest& req = model.request();
        label(ui, model.title(), LabelStyle{.font = TextStyle::Heading});
        if (button("Dossier parent")) model.up();
        ImGui::SameLine();
        // The folder shown, or one typed (Enter goes there).
        if (text_field(ui, id.with("path"), model.typed_path(), TextFieldOptions{.width = -1.0F}).submitted) {
            model.go_typed();
        }
        ImGui::BeginChild("entries", {0, 320}, true);
        // Clicks are noted here and applied after the loop, because enter and activate may rebuild
        // the entries that e refers to.
        std::optional<std::size_t> open;
        std::optional<std::size_t> entered;
        const bool add = ImGui::GetIO().KeyCtrl || ImGui::GetIO().KeyShift;
        for (std::size_t i = 0; i < model.entries().size(); ++i) {
            const ChooserEntry& e = model.entries()[i];
            const std::string label = (e.folder ? e.name + "/" : e.name) + "##" + std::to_string(i);
            // With AllowDoubleClick both clicks of a pair report here: in folder mode the first
            // chooses the folder and the second enters it. In the other modes a single click on a
            // folder does nothing.
            if (ImGui::Selectable(label.c_str(), model.selected(i), ImGuiSelectableFlags_AllowDoubleClick)) {
                if (e.folder && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
                    entered = i;  // a folder opens on a double click, folders chosen or not
                } else if (!e.folder || req.kind == FileDialogKind::Folder) {
                    open = i;
                }
            }
        }
        if (model.entries().empty()) {
            ImGui::TextDisabled("%s", req.kind == FileDialogKind::Folder ? "Aucun sous-dossier ici."
                                                                         : "Aucun fichier ici.");
        }
        ImGui::EndChild();
        if (entered) {
            model.enter(*entered);
        } else if (open) {
            model.activate(*open, add);
        }
        if (!req.filters.empty()) {
            const std::string current = req.filters[std::min(model.filter(), req.filters.size() - 1)].name;
            if (ImGui::BeginCombo("##filter", current.c_str())) {
                for (std::size_t i = 0; i < req.filters.size(); ++i) {
                    if (ImGui::Selectable(req.filters[i].name.c_str(), i == model.filter())) model.set_filter(i);
                }
                ImGui::EndCombo();
            }
        }
        if (req.kind == FileDialogKind::Save) (void)text_field(ui, id.with("name"), model.save_name());
        if (!model.error().empty()) ImGui::TextColored(ImColor(kErrorText), "%s", model.error().c_str());
        const char* verb = req.kind == FileDialogKind::Save ? "Enregistrer" : req.kind == FileDialogKind::Folder ? "Choisir" : "Ouvrir";
        // Buttons at the bottom right, cancel first, as in every other dialog of the window.
        ImGui::Separator();
        const ImGuiStyle& style = ImGui::GetStyle();
        // Two labels, two paddings for each button and one gap: labels of 50 and 70 with padding 8
        // and spacing 8 make 160. The max below keeps the row from starting left of the cursor in
        // a narrow dialog.
        const float buttons = ImGui::CalcTextSize("Annuler").x + ImGui::CalcTextSize(verb).x +
                              4.0F * style.FramePadding.x + style.ItemSpacing.x;
        ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - buttons));
        if (button("Annuler")) outcome = FileResult{};
        ImGui::SameLine();
        if (button(verb, ButtonKind::Primary)) {
            // A refused choice leaves outcome empty, so the dialog stays open and shows the error
            // from the next frame.
            if (auto chosen = model.accept()) outcome = std::move(chosen);
        }
    }
    ModalLayer::end(modal);
    return outcome;
}

void InWindowDialogs::request(FileRequest request, FileDone done) {
    // One chooser at a time: a second request while one is open is answered as cancelled.
    if (model_) {
        if (done) done({});
        return;
    }
    if (request.folder.empty()) request.folder = last_folder_;
    model_.emplace(std::move(request));
    done_ = std::move(done);
}

void InWindowDialogs::draw(Ui& ui) {
    if (!model_) return;
    if (auto outcome = file_chooser(ui, WidgetId::of("file-chooser"), *model_)) {
        if (!outcome->empty()) last_folder_ = model_->folder();
        // The callback is moved out and the model reset before the call, so the callback may
        // itself make a new request; with the model still there it would be answered as cancelled.
        FileDone done = std::move(done_);
        model_.reset();
        if (done) done(std::move(*outcome));
    }
}

}  // namespace ql::gui::widgets
