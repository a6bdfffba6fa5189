/*
 * Checks three text parsers on strings held in the tests: choosing a view command for a MIME type,
 * splitting such a command into program and options, and finding the MIME type of an extension.
 * Their forms fit together: FindMimeType gives a type such as FindMailcapView takes, and the view
 * found has the form ParseViewCommand reads.
 */
#include "runner/mailcap.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vx::runner {
namespace {

TEST(FindMailcapViewTest, TakesTheFirstFittingEntry) {
  const std::string mailcap =
      "# comment; text/plain; never %s\r\n"
      "\n"
      "image/png; pngview %s\n"
      "text/plain; shown \\; %s; needsterminal\n"
      "text/plain; second %s\n"
      "Application/X-Vx; cased %s\n"
      "audio/*; anyaudio %s\n"
      "video; anyvideo %s\n"
      "image/gif; gifview \\\n"
      "  -q %s\n"
      "noview/type\n";
  struct Case {
    std::string type;
    std::optional<std::string> view;
  };
  const std::vector<Case> cases = {
      {"text/plain", "shown ; %s"},  {"application/x-vx", "cased %s"}, {"audio/ogg", "anyaudio %s"},
      {"video/mp4", "anyvideo %s"},  {"image/gif", "gifview   -q %s"}, {"image/jpeg", std::nullopt},
      {"noview/type", std::nullopt}, {"text", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FindMailcapView(mailcap, c.type), c.view) << c.type;
}

TEST(FindMailcapViewTest, PassesOverEntriesWithATest) {
  // The second entry is passed over although its test is simply true: having a test field is
  // enough, whatever the case of its name or the blanks around the equals sign.
  const std::string mailcap =
      "application/pdf; gui %s; test=test -n \"$DISPLAY\"\n"
      "application/pdf; other %s; Test = true\n"
      "application/pdf; plain %s; description=PDF\n";
  EXPECT_EQ(FindMailcapView(mailcap, "application/pdf"), "plain %s");
}

TEST(ParseViewCommandTest, AcceptsOnlyAProgramWithPlainWordsBeforeTheDocument) {
  struct Case {
    std::string view;
    bool parsed;
    std::string program;
    std::string options;
  };
  // The document must come last, bare or in quotes, after a program name. Pipes, variables,
  // backquotes, wildcards, assignments and quoted words need a shell and are refused. Options keep
  // one blank before each word, so the two blanks after /bin/tar become " tvf".
  const std::vector<Case> cases = {
      {"less %s", true, "less", ""},
      {"/bin/tar  tvf %s", true, "/bin/tar", " tvf"},
      {"viewer --mode=ro -q '%s'", true, "viewer", " --mode=ro -q"},
      {"viewer \"%s\"", true, "viewer", ""},
      {"%s", false, "", ""},
      {"viewer", false, "", ""},
      {"viewer %s -x", false, "", ""},
      {"viewer %s | more", false, "", ""},
      {"man -Tascii -l %s | col -b", false, "", ""},
      {"viewer -t %t %s", false, "", ""},
      {"viewer $HOME/x %s", false, "", ""},
      {"viewer `id` %s", false, "", ""},
      {"viewer 'two words' %s", false, "", ""},
      {"viewer a;b %s", false, "", ""},
      {"X=1 viewer %s", false, "", ""},
      {"viewer *.txt %s", false, "", ""},
  };
  for (const Case& c : cases) {
    const std::optional<ViewProgram> view = ParseViewCommand(c.view);
    // Stops at a mismatch, so past the next line the view is known to hold a value.
    ASSERT_EQ(view.has_value(), c.parsed) << c.view;
    if (!view) continue;
    EXPECT_EQ(view->program, c.program) << c.view;
    EXPECT_EQ(view->options, c.options) << c.view;
  }
}

TEST(FindMimeTypeTest, FindsTheFirstLineListingTheExtension) {
  // Two lines list xls and the first wins. xlt stands right before a carriage return, which must
  // not become part of the extension. Text after # does not count, and a type without a slash
  // gives the empty string, as an unknown extension does.
  const std::string types =
      "# text/x-comment xls\r\n"
      "application/vnd.ms-excel\txls xlb  xlt\r\n"
      "application/x-other xls\n"
      "text/plain txt asc # text\n"
      "noslash abc\n";
  EXPECT_EQ(FindMimeType(types, "xls"), "application/vnd.ms-excel");
  EXPECT_EQ(FindMimeType(types, "XLT"), "application/vnd.ms-excel");
  EXPECT_EQ(FindMimeType(types, "asc"), "text/plain");
  EXPECT_EQ(FindMimeType(types, "text"), "");
  EXPECT_EQ(FindMimeType(types, "abc"), "");
  EXPECT_EQ(FindMimeType(types, "comment"), "");
}

}  // namespace
}  // namespace vx::runner
