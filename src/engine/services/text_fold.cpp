// ICU's root-locale lower case, so that "Ä" matches "ä" whatever the user's locale.
#include "engine/services/text_fold.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cstdint>


namespace ql::engine::services {

std::string lower_case(std::string_view text) {
    return base::unicode_lower(text);
}

}  // namespace ql::engine::services
