// Splitting the typed path, reading one folder and building the replacement texts.
#include "engine/services/path_completion.hpp"

#include <algorithm>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/text.hpp"
#include "engine/services/text_fold.hpp"

namespace ql::engine::services {

namespace {

// Lets the unique_ptr in list_path_candidates close the listing on every return path. A unique_ptr
// does not call its deleter on null, so a failed opendir never reaches closedir.
struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// The folder to read and the name prefix of a text that does not end with a separator.
// Only "/" separates folders here; "." and ".." name no entry, so they leave no prefix.
std::pair<std::string, std::string> split_typed(std::string_view typed) {
    // For "sub//da" the last slash is at index 4: the prefix is "da" and the parent "sub/" is
    // trimmed to "sub".
    const std::size_t slash = typed.rfind('/');
    std::string_view parent;
    std::string_view last = typed;
    if (slash != std::string_view::npos) {
        last = typed.substr(slash + 1);
        parent = typed.substr(0, slash);
        while (parent.size() > 1 && parent.back() == '/') {
            parent.remove_suffix(1);
        }
        // A slash at index 0, as in "/et", leaves an empty parent that means the root. It has to
        // become "/" here, because further down an empty parent stands for the current folder.
        if (parent.empty()) {
            parent = "/";
        }
    }
    if (last == "." || last == "..") {
        last = {};
    }
    std::string folder =
        (parent.empty() || !base::is_valid_utf8(parent)) ? std::string(".") : std::string(parent);
    return {std::move(folder), std::string(last)};
}

// The entry's own type when the directory listing gives it; the link itself (not its
// target) otherwise, as the listing would.
bool is_folder_entry(DIR* dir, const dirent& entry) {
    // A symbolic link to a folder reports its own type, so it counts as a non-folder: no trailing
    // "/" and no place in a folders_only list.
    if (entry.d_type != DT_UNKNOWN) {
        return entry.d_type == DT_DIR;
    }
    struct stat st {};
    // The name is resolved against the open folder's descriptor, so no path has to be joined. An
    // entry that cannot be examined, for instance one just deleted, counts as a non-folder.
    if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    return S_ISDIR(st.st_mode);
}

}  // namespace

void complete_path_input(PathCompletion& completion, std::string_view typed) {
    // list_path_candidates only appends, and returns early when the folder cannot be opened, so
    // old candidates would survive without this reset.
    completion.candidates.clear();
    completion.selected = 0;
    if (typed.empty()) {
        list_path_candidates(completion, ".", "", typed);
        return;
    }
    if (typed.back() == '/' || typed.back() == '\\') {
        list_path_candidates(completion, std::filesystem::path(std::string(typed)), "", typed);
        return;
    }
    const auto [folder, prefix] = split_typed(typed);
    list_path_candidates(completion, folder, prefix, typed);
}

void list_path_candidates(PathCompletion& completion, const std::filesystem::path& folder,
                          std::string_view prefix, std::string_view typed) {
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) {
        return;
    }
    // The typed folder text is kept as it stands: "sub//d" reads "sub" but offers "sub//data.csv".
    const std::size_t cut = typed.find_last_of("/\\");
    const std::string_view base =
        cut == std::string_view::npos ? std::string_view{} : typed.substr(0, cut + 1);
    const bool hidden_wanted = prefix.starts_with('.');
    const std::string lower_prefix = lower_case(prefix);

    // readdir may reuse the entry's storage on the next call, so the name is copied into the
    // candidate within the same pass.
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !base::is_valid_utf8(name)) {
            continue;
        }
        if (name.starts_with('.') && !hidden_wanted) {
            continue;
        }
        const bool folder_entry = is_folder_entry(dir.get(), *entry);
        if (completion.folders_only && !folder_entry) {
            continue;
        }
        if (!prefix.empty() && !lower_case(name).starts_with(lower_prefix)) {
            continue;
        }
        std::string candidate(base);
        candidate += name;
        if (folder_entry) {
            candidate += '/';
        }
        completion.candidates.push_back(std::move(candidate));
    }
    // readdir promises no order. Byte order puts "Exports/" before "export.csv", since capitals
    // sort first.
    std::sort(completion.candidates.begin(), completion.candidates.end());
}

std::optional<std::string> take_selected_path_candidate(PathCompletion& completion) {
    if (!completion.visible || completion.candidates.empty()) {
        return std::nullopt;
    }
    // A selection past the end takes the last candidate. The empty check above keeps size() - 1
    // from wrapping around.
    const std::size_t index = std::min(completion.selected, completion.candidates.size() - 1);
    std::string taken = std::move(completion.candidates[index]);
    completion.candidates.clear();
    completion.selected = 0;
    completion.visible = false;
    return taken;
}

}  // namespace ql::engine::services
