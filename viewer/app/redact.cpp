/*
 * Strips secret values from text before it is shown or logged. redact_text cuts free text into
 * words and passes the suspicious ones to redact, which keeps the part before the "?" and only the
 * names of the query's values.
 */
#include "viewer/app/redact.h"

#include <fmt/format.h>

#include "base/unicode_space.h"

namespace qs::viewer::logging {
namespace {

constexpr std::size_t kMaxNameBytes = 32;

bool is_delimiter(char c) { return c == '"' || c == '\'' || c == '<' || c == '>' || c == '`'; }

// A plain substring search, so "monkey=1" counts as a marker too and is redacted.
bool holds_secret_marker(std::string_view word) {
  return word.find("ticket=") != std::string_view::npos || word.find("key=") != std::string_view::npos;
}

}  // namespace

std::string redact(std::string_view text) {
  const auto question = text.find('?');
  if (question == std::string_view::npos) {
    if (holds_secret_marker(text)) return "<redacted>";
    return std::string(text);
  }
  // A ticket or key before the query would survive in the kept part.
  if (holds_secret_marker(text.substr(0, question))) return "<redacted>";
  std::string names;
  std::size_t kept = 0;
  std::string_view query = text.substr(question + 1);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::string_view name = piece.substr(0, piece.find('='));
    // Empty and overlong names are neither listed nor counted: "u?a=1&&=2&b=3" gives "u?<2 values
    // redacted: a,b>".
    if (!name.empty() && name.size() <= kMaxNameBytes) {
      if (kept++ > 0) names += ',';
      names += name;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return fmt::format("{}?<{} values redacted: {}>", text.substr(0, question), kept, names);
}

std::string redact_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t word_start = 0;
  // Reads word_start by reference, so the loop must call this before moving it past the separator.
  // Two separators in a row give an empty word, which adds nothing.
  auto end_word = [&](std::size_t end) {
    const std::string_view word = text.substr(word_start, end - word_start);
    if (word.find("://") != std::string_view::npos || holds_secret_marker(word)) {
      out += redact(word);
    } else {
      out += word;
    }
  };
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t separator = is_delimiter(text[i]) ? 1 : white_space_length_at(text, i);
    if (separator == 0) {
      ++i;
      continue;
    }
    end_word(i);
    out += text.substr(i, separator);
    i += separator;
    word_start = i;
  }
  // The last word has no separator after it and would be lost without this call.
  end_word(text.size());
  return out;
}

}  // namespace qs::viewer::logging
