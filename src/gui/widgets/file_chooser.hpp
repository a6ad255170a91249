// File dialogs: what the window asks for (open, open several, folder, save with a
// proposed name) and our own in-window chooser, used when the desktop offers none.
#pragma once

#include "gui/widgets/ids.hpp"
#include "gui/widgets/ui.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ql::gui::widgets {

enum class FileDialogKind { Open, OpenMany, Folder, Save };

struct FileFilter {
    std::string name;                     // e.g. "CSV"
    std::vector<std::string> extensions;  // without the dot, compared ignoring ASCII case
};

struct FileRequest {
    FileDialogKind kind = FileDialogKind::Open;
    std::string title;
    // Where it starts: a folder, or a file whose folder it opens in. Empty: the in-window
    // chooser's last folder, else the home folder.
    std::filesystem::path folder;
    std::string proposed_name;     // Save
    std::vector<FileFilter> filters;
};

// Empty when the user cancelled.
using FileResult = std::vector<std::filesystem::path>;
using FileDone = std::function<void(FileResult)>;

// Asked from the frame; the answer comes in a later frame through `done`. While a request
// is open the window keeps drawing but takes no other input.
class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    virtual void request(FileRequest request, FileDone done) = 0;
    [[nodiscard]] virtual bool waiting() const = 0;
    // Called once per frame by the window (draws the chooser or the waiting overlay).
    virtual void draw(Ui& ui) = 0;
};

struct ChooserEntry {
    std::string name;
    bool folder = false;
    std::uintmax_t size = 0;
};

// The in-window chooser's state: a folder's entries (folders first, then files passing
// the filter, hidden ones left out), the selection and the name to save under.
class ChooserModel {
public:
    explicit ChooserModel(FileRequest request);

    [[nodiscard]] const FileRequest& request() const { return request_; }
    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
    [[nodiscard]] const std::vector<ChooserEntry>& entries() const { return entries_; }
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] std::size_t filter() const { return filter_; }
    void set_filter(std::size_t index);

    bool go(const std::filesystem::path& folder);
    bool up() { return go(folder_.parent_path()); }
    // A click: a file entry is selected (added to the selection for OpenMany); a folder
    // entry is selected when folders are chosen, else it opens.
    void activate(std::size_t entry, bool add);
    // A double click: a folder entry opens whatever is chosen; a file entry as `activate`.
    void enter(std::size_t entry);
    // The path field, which follows the folder shown; `go_typed` goes to what was typed
    // there (a file's folder, the file selected when files are chosen).
    std::string& typed_path() { return typed_path_; }
    bool go_typed();
    // The title shown: the request's, else one that says what is chosen.
    [[nodiscard]] std::string title() const;
    [[nodiscard]] bool selected(std::size_t entry) const;
    std::string& save_name() { return save_name_; }

    // The chosen paths, or nothing with `error()` telling why.
    std::optional<FileResult> accept();

private:
    void list();

    FileRequest request_;
    std::filesystem::path folder_;
    std::vector<ChooserEntry> entries_;
    std::vector<std::string> chosen_;
    std::string save_name_;
    std::string typed_path_;
    std::string error_;
    std::size_t filter_ = 0;
};

// Draws the chooser as a dialog; returns the outcome once (accepted paths, or empty when
// cancelled).
std::optional<FileResult> file_chooser(Ui& ui, WidgetId id, ChooserModel& model);

// File dialogs drawn by the window itself.
class InWindowDialogs : public FileDialogs {
public:
    void request(FileRequest request, FileDone done) override;
    [[nodiscard]] bool waiting() const override { return model_.has_value(); }
    void draw(Ui& ui) override;

    // The folder the last accepted choice was made in; empty before any.
    [[nodiscard]] const std::filesystem::path& last_folder() const { return last_folder_; }
    // The chooser shown, if any.
    [[nodiscard]] const ChooserModel* shown() const { return model_ ? &*model_ : nullptr; }

private:
    std::optional<ChooserModel> model_;
    FileDone done_;
    std::filesystem::path last_folder_;
};

}  // namespace ql::gui::widgets
