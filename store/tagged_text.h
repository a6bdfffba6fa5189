// Tagged-text lines: one value per line between an opening and a closing tag,
// and block tags on lines of their own. Task files and the queue database go
// through a VxStringReader / VxStringBuilder (the string channel); the class
// file is written and read directly on a TextFile (the file channel).
#pragma once

#include <string>
#include <string_view>

#include "store/text_file.h"
#include "store/vx_string_builder.h"
#include "store/vx_string_reader.h"

namespace vx {

// encode: line breaks (CR LF, LF, CR) and code 26 become code 1, so a value
// fits on one line; decode: every code 1 becomes CR LF.
std::string EscapeLineBreaks(std::string_view text, bool encode);
// The text without leading and trailing characters of code 32 or less.
std::string TrimControlChars(std::string_view text);

// The reader's next line, trimmed of control characters and blanks.
std::string ReadTrimmedLine(VxStringReader& reader);
// Appends TAB "<tag>" escaped-value "</tag>" as one element.
void AppendTaggedValue(VxStringBuilder& builder, std::string_view tag, std::string_view value);
// Appends "<tag>" as one element.
void AppendTag(VxStringBuilder& builder, std::string_view tag);
// Reads one line and returns the text between its first "<tag>" and its last
// "</tag>". A line without them raises 5 "Invalid Data: " tag, unless
// IsOptional, which gives "" and leaves the line to be read again.
std::string ReadTaggedValue(VxStringReader& reader, std::string_view tag, bool IsOptional);
// Reads one line; True when it is "<tag>" apart from surrounding blanks.
bool ReadTagLine(VxStringReader& reader, std::string_view tag);

// Writes 8 blanks, "<tag>" escaped-value "</tag>" and CR LF.
void PrintTaggedValue(TextFile& file, std::string_view tag, std::string_view value);
// Writes 4 blanks, "<tag>" and CR LF.
void PrintTag(TextFile& file, std::string_view tag);
// Reads one line and returns the text between its first "<tag>" and its first
// "</tag>"; a line without them raises 5 "Invalid Data: " tag.
std::string InputTaggedValue(TextFile& file, std::string_view tag);
// Reads one line; True when it is "<tag>" apart from surrounding blanks.
bool InputTagLine(TextFile& file, std::string_view tag);

}  // namespace vx
