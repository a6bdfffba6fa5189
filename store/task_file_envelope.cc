/*
 * Encloses a plain text in fixed lines with its content enciphered line by line, and takes such an
 * enclosure apart again. Wrapping first insists on an EDITPPP line and then writes the fixed lines
 * around the pieces. Unwrapping walks the same sequence and returns nothing at the first
 * deviation, so no partly deciphered text reaches the caller.
 */
#include "store/task_file_envelope.h"

#include "store/string_cipher.h"
#include "store/vx_error.h"
#include "store/vx_string_builder.h"
#include "store/vx_string_reader.h"

namespace vx {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

void AppendLine(std::string& out, std::string_view line) {
  out.append(line);
  out.append(kLineEnd);
}

bool IsEditPppLine(std::string_view line) {
  constexpr std::string_view kOpen = "<EDITPPP>";
  constexpr std::string_view kClose = "</EDITPPP>";
  const std::size_t open = line.find(kOpen);
  if (open == std::string_view::npos) return false;
  const std::size_t close = line.rfind(kClose);
  // An empty value counts, as the closing tag may start right where the opening one ends; reversed
  // tags do not.
  return close != std::string_view::npos && close >= open + kOpen.size();
}

}  // namespace

bool HasEditPppLine(std::string_view plain) {
  std::size_t start = 0;
  // When no CR LF is left, end is the text's size, so start lands two past it and the loop stops.
  while (start <= plain.size()) {
    std::size_t end = plain.find(kLineEnd, start);
    if (end == std::string_view::npos) end = plain.size();
    if (IsEditPppLine(plain.substr(start, end - start))) return true;
    start = end + kLineEnd.size();
  }
  return false;
}

std::string WrapTaskFileText(std::string_view plain, RandomSource& random) {
  if (!HasEditPppLine(plain)) {
    throw VxError(kErrInvalidArgument, "WrapTaskFileText",
                  "The task file holds no EDITPPP line, which an enciphered task file must carry.");
  }
  std::string out;
  AppendLine(out, kEnvelopeXmlLine);
  AppendLine(out, kEnvelopeOpenLine);
  AppendLine(out, kEnvelopeBeginMarker);
  AppendLine(out, kEnvelopeNoteLine);
  std::size_t start = 0;
  // The strict bound keeps a text that ends in CR LF from yielding an empty last piece.
  while (start < plain.size()) {
    std::size_t end = plain.find(kLineEnd, start);
    end = end == std::string_view::npos ? plain.size() : end + kLineEnd.size();
    AppendLine(out, EncryptString(plain.substr(start, end - start), random));
    start = end;
  }
  AppendLine(out, kEnvelopeEndMarker);
  AppendLine(out, kEnvelopeCloseLine);
  return out;
}

std::optional<std::string> UnwrapTaskFileText(std::string_view file_text) {
  VxStringReader reader;
  reader.toString(std::string(file_text));
  if (reader.ReadNextLine() != kEnvelopeXmlLine) return std::nullopt;
  if (reader.ReadNextLine() != kEnvelopeOpenLine) return std::nullopt;
  if (reader.ReadNextLine() != kEnvelopeBeginMarker) return std::nullopt;
  if (reader.ReadNextLine().empty()) return std::nullopt;
  VxStringBuilder plain;
  try {
    for (std::string line = reader.ReadNextLine(); line != kEnvelopeEndMarker;
         line = reader.ReadNextLine()) {
      // A piece with nothing after it means the end marker is missing.
      if (reader.IsEOF()) return std::nullopt;
      // Raises for a damaged piece; the catch below then discards the pieces gathered so far.
      plain.AppendElement(DecryptString(line));
    }
  } catch (const VxError&) {
    return std::nullopt;
  }
  // Text after the closing line is not looked at.
  if (reader.ReadNextLine() != kEnvelopeCloseLine) return std::nullopt;
  return plain.toString();
}

}  // namespace vx
