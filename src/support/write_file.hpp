#pragma once
// Writing a whole text file (created or truncated), with "Unable to write file: <system error>"
// on failure; a failed close counts, since closing flushes.

#include <string>
#include <string_view>

#include "arvex/expected.hpp"

namespace arvex {

Expected<void, std::string> write_text_file(const std::string& path, std::string_view text);

}  // namespace arvex
