/*
 * Answers whether a port falls in a comma-separated whitelist by trimming each piece, splitting it
 * at its first dash and parsing the bounds with parseInt. A piece that fails to parse is skipped
 * rather than treated as an error.
 */
#include "plugins/tandrel/whitelist.h"

#include <charconv>
#include <optional>

namespace tandrel {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// A whole signed decimal integer, blanks around it allowed, else nothing.
std::optional<std::int64_t> parseInt(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

bool PortWhitelisted(std::string_view whitelist, std::int64_t port) {
  // Using <= also visits the empty piece after a trailing comma, or the single piece of an empty
  // list; it fails to parse and is skipped.
  for (std::size_t start = 0; start <= whitelist.size();) {
    const std::size_t comma = std::min(whitelist.find(',', start), whitelist.size());
    const std::string_view piece = trim(whitelist.substr(start, comma - start));
    start = comma + 1;

    // A piece such as "-5" has its dash first, so its low bound is empty and the piece never
    // matches.
    const std::size_t dash = piece.find('-');
    const auto low = parseInt(piece.substr(0, dash));
    if (!low) continue;
    std::optional<std::int64_t> high = low;
    if (dash != std::string_view::npos) {
      std::string_view rest = piece.substr(dash + 1);
      high = parseInt(rest.substr(0, rest.find('-')));
      if (!high) continue;
    }
    if (*low <= port && port <= *high) return true;
  }
  return false;
}

}  // namespace tandrel
