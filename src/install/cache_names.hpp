// The names the feed's entries get in the download cache: one file per entry even when URLs end
// in the same name, the same name for the same entry on the next run (so it finds its partial
// download), and only characters that no shell, archiver or option parser reads as anything else.
// Pure text work, any thread, no failures.
#pragma once

#include <string>
#include <vector>

#include "parser/config.hpp"

namespace installer {

// "<role>-<file name of the URL>", lower case, of [a-z0-9._-] only and starting with a letter or a
// digit; the URL's query and fragment play no part.
[[nodiscard]] std::string cache_file_name(const parser::Component& entry);

// cache_file_name for each entry in order; an entry whose name an earlier one already took gets
// "-2", "-3"... before its extension.
[[nodiscard]] std::vector<std::string> cache_file_names(const std::vector<parser::Component>& entries);

} // namespace installer
