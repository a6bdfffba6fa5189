/*
 * Three independent lookups over text that share the small helpers above them: a file extension
 * gives a MIME type, a type gives a view command, and a command splits into program and options.
 * Lines, Trim and Words return views into their argument, so that text must outlive them; the
 * public functions return owned strings. Malformed lines and entries are skipped, not reported.
 */
#include "runner/mailcap.h"

#include <vector>

#include "platform/ascii.h"

namespace vx::runner {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && IsSpace(text[first])) ++first;
  std::size_t last = text.size();
  while (last > first && IsSpace(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// The lines of a text, CR LF or LF ended.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line end adds no empty line: "a\n" gives just "a", while "a\n\nb" gives "a", "" and
  // "b".
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The mailcap entries: continued lines joined, comments and empty lines left out.
std::vector<std::string> Entries(std::string_view text) {
  std::vector<std::string> entries;
  std::string entry;
  bool continued = false;
  for (std::string_view line : Lines(text)) {
    // Only the start of an entry is tested, so a continuation line that begins with "#" is kept as
    // part of the entry.
    if (!continued) {
      const std::string_view trimmed = Trim(line);
      if (trimmed.empty() || trimmed.front() == '#') continue;
    }
    // Lines has already removed a CR, so the backslash is found in CR LF texts too.
    continued = !line.empty() && line.back() == '\\';
    if (continued) line.remove_suffix(1);
    entry += line;
    if (!continued) {
      entries.push_back(std::move(entry));
      entry.clear();
    }
  }
  // Text that ends on a continued line still yields its last entry.
  if (!entry.empty()) entries.push_back(std::move(entry));
  return entries;
}

// The fields of an entry, split at every ";" that no backslash quotes,
// each trimmed; "\;" becomes ";".
std::vector<std::string> Fields(std::string_view entry) {
  // Starting with one field keeps back() valid; "a\;b; c" gives "a;b" and "c", and a backslash
  // before any other character stays.
  std::vector<std::string> fields(1);
  for (std::size_t pos = 0; pos < entry.size(); ++pos) {
    if (entry[pos] == '\\' && pos + 1 < entry.size() && entry[pos + 1] == ';') {
      fields.back() += ';';
      ++pos;
    } else if (entry[pos] == ';') {
      fields.emplace_back();
    } else {
      fields.back() += entry[pos];
    }
  }
  for (std::string& field : fields) field = std::string(Trim(field));
  return fields;
}

bool TypeMatches(std::string_view pattern, std::string_view mime_type) {
  const auto slash = pattern.find('/');
  const std::string_view major = pattern.substr(0, slash);
  // A pattern without a slash has its whole text as major and "*" as minor.
  const std::string_view minor = slash == std::string_view::npos ? "*" : pattern.substr(slash + 1);
  const auto type_slash = mime_type.find('/');
  if (type_slash == std::string_view::npos) return false;
  return AsciiEqualsNoCase(major, mime_type.substr(0, type_slash)) &&
         (minor == "*" || AsciiEqualsNoCase(minor, mime_type.substr(type_slash + 1)));
}

bool IsTestField(std::string_view field) {
  if (field.size() < 4 || !AsciiEqualsNoCase(field.substr(0, 4), "test")) return false;
  // The "=" must follow directly or after blanks, so "test = x" counts but "testing=x" does not.
  return Trim(field.substr(4)).starts_with('=');
}

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !IsSpace(text[pos])) ++pos;
    if (pos > start) words.push_back(text.substr(start, pos - start));
  }
  return words;
}

// A word that the shell would pass on unchanged and that holds no mailcap field.
bool IsPlainWord(std::string_view word) {
  // The word must not be empty, which Words guarantees. "#" starts a shell comment only at the
  // front of a word.
  if (word.front() == '#') return false;
  return word.find_first_of("|&;<>()$`\\\"'*?[]{}~%") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> FindMailcapView(std::string_view mailcap_text,
                                           std::string_view mime_type) {
  for (const std::string& entry : Entries(mailcap_text)) {
    const std::vector<std::string> fields = Fields(entry);
    if (fields.size() < 2 || !TypeMatches(fields[0], mime_type)) continue;
    bool has_test = false;
    for (std::size_t i = 2; i < fields.size(); ++i) has_test = has_test || IsTestField(fields[i]);
    // An empty command field is returned as an empty string and ends the search, unlike nullopt.
    if (!has_test) return fields[1];
  }
  return std::nullopt;
}

std::optional<ViewProgram> ParseViewCommand(std::string_view view_command) {
  const std::vector<std::string_view> words = Words(view_command);
  if (words.size() < 2) return std::nullopt;
  const std::string_view last = words.back();
  if (last != "%s" && last != "'%s'" && last != "\"%s\"") return std::nullopt;
  ViewProgram view;
  view.program = std::string(words.front());
  // The shell would take a first word such as "A=b" for a variable assignment, not a program.
  if (!IsPlainWord(view.program) || view.program.find('=') != std::string::npos)
    return std::nullopt;
  // Stops before the closing %s: "show -w 5 %s" gives the options " -w 5".
  for (std::size_t i = 1; i + 1 < words.size(); ++i) {
    if (!IsPlainWord(words[i])) return std::nullopt;
    view.options += ' ';
    view.options += words[i];
  }
  return view;
}

std::string FindMimeType(std::string_view mime_types_text, std::string_view extension) {
  for (std::string_view line : Lines(mime_types_text)) {
    line = line.substr(0, line.find('#'));
    const std::vector<std::string_view> words = Words(line);
    // The size test comes first because front() needs a word.
    if (words.size() < 2 || words.front().find('/') == std::string_view::npos) continue;
    for (std::size_t i = 1; i < words.size(); ++i) {
      // Whole words are compared, so an extension passed with its dot does not match a listed
      // "html".
      if (AsciiEqualsNoCase(words[i], extension)) return std::string(words.front());
    }
  }
  return {};
}

}  // namespace vx::runner
