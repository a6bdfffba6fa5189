// The enciphered envelope of task files: a plain task file enciphered piece by
// piece with the string cipher between fixed XML lines and two marker lines.
// Clients write it; the task file reader removes it before parsing. Every line
// ends with CR LF and is compared exactly, without trimming.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/random_source.h"

namespace vx {

// The envelope's fixed lines, in file order (the markers are 40 bytes each and
// hold "#", which no enciphered piece can contain).
inline constexpr std::string_view kEnvelopeXmlLine = "<?xml version=\"1.0\"?>";
inline constexpr std::string_view kEnvelopeOpenLine =
    "<velmorafile version=\"1.1\" encrypted=\"yes\">";
inline constexpr std::string_view kEnvelopeBeginMarker = "#####VXF ENCRYPTED TASK FILE BEGIN######";
inline constexpr std::string_view kEnvelopeEndMarker = "#####VXF ENCRYPTED TASK FILE END########";
inline constexpr std::string_view kEnvelopeCloseLine = "</velmorafile>";
// The line after the begin marker: readers require it non-empty and ignore it.
inline constexpr std::string_view kEnvelopeNoteLine = "<!-- enciphered task file, do not edit -->";

// True when some line of the plain text holds an EDITPPP value line, which an
// enciphered task file must carry.
bool HasEditPppLine(std::string_view plain);

// The enciphered file for a plain task file text: each CR LF-ended line of the
// plain text (and a last line without CR LF) becomes one enciphered piece that
// carries its own line break. Raises VxError 5 when the plain text holds no
// EDITPPP line, which the reader would refuse. The pieces' salts are drawn
// from random.
std::string WrapTaskFileText(std::string_view plain, RandomSource& random);

// The plain text of an enciphered file; nothing when the text is not a
// well-formed envelope (a fixed line differs, a line is missing, or a piece
// does not decipher), so that the caller parses it as a plain file.
std::optional<std::string> UnwrapTaskFileText(std::string_view file_text);

}  // namespace vx
