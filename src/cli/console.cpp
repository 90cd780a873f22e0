/*
 * Writes the error line and hands the caller's status back unchanged.
 */
#include "cli/console.hpp"

#include "cli/texts.hpp"

namespace skiff::cli {

int printError(Console& console, const std::string& text, int status) {
  console.err << texts::errorLine(text);
  return status;
}

}  // namespace skiff::cli
