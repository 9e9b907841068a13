/*
 * Writes the whole text to a truncated file, closing it on every path and reporting a failed open,
 * short write, flush or close with errno's message.
 */
#include "support/write_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace arvex {

Expected<void, std::string> write_text_file(const std::string& path, std::string_view text) {
  const auto fail = [] { return Unexpected{std::string("Unable to write file: ") + std::strerror(errno)}; };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "w"), &std::fclose);
  if (!file) return fail();
  if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() || std::fflush(file.get()) != 0) {
    return fail();
  }
  // release() hands the file to fclose, so the deleter cannot close it twice and a close failure
  // is still reported.
  if (std::fclose(file.release()) != 0) return fail();
  return {};
}

}  // namespace arvex
