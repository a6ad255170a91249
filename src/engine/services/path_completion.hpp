// Tab completion of file and folder paths in the terminal front end's export and import
// prompts: the candidate list of one prompt and how it is filled from the file system.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ql::engine::services {

struct PathCompletion {
    // Each one a complete replacement for the prompt's text.
    std::vector<std::string> candidates;
    std::size_t selected = 0;
    bool visible = false;
    bool folders_only = false;
};

// Recomputes the candidates for the typed text (folder part and name prefix) and
// selects the first; the prompt shows the list when it is not empty.
void complete_path_input(PathCompletion& completion, std::string_view typed);

// Fills the candidates from one folder: entries whose name starts with the prefix (case
// folded), hidden ones only for a prefix starting with ".", folders with a trailing "/",
// sorted by bytes. An unreadable folder leaves the list empty.
void list_path_candidates(PathCompletion& completion, const std::filesystem::path& folder,
                          std::string_view prefix, std::string_view typed);

// The selected candidate when the list is shown and not empty, hiding and emptying it.
[[nodiscard]] std::optional<std::string> take_selected_path_candidate(PathCompletion& completion);

}  // namespace ql::engine::services
