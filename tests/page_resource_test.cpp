// Byte-level rules of the console page file that the build embeds.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef KELVRA_PAGE_FILE
#error "KELVRA_PAGE_FILE must be defined as the path of the page resource"
#endif

namespace {

// Holds the page named by KELVRA_PAGE_FILE to its byte rules. Each rule is a function that takes
// the whole text and returns a fault message, empty when the rule is kept. kChecks lists these
// functions, and one test runs the page through all of them. Two further tests compare the exact
// start and end of the page, and the last feeds the same functions small texts built in memory.
// The tests share only constants, so their order does not matter.
const char kRocket[] = "\xF0\x9F\x9A\x80";
const char kScriptStart[] = "<script>";
const char kScriptEnd[] = "</script>";
const char kSeparatorLine[] = "        ";

std::string readPage() {
  // Binary mode keeps CR LF as two bytes where a platform would translate it. A file that cannot
  // be opened gives an empty string here, not an error.
  std::ifstream in(KELVRA_PAGE_FILE, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Splits at LF; the LF is not part of a line, a CR is. A text that ends
// with LF has no empty line after it.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Without a closing LF the rest of the text is the last line, and `start` then passes size(),
    // which ends the loop. "a\n\nb" gives "a", "" and "b".
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Each check returns "" when the text keeps its rule, else where it breaks it.

std::string lineEndingFault(const std::string& text) {
  // The leading LF makes </html> begin its line, so an indented " </html>" is a fault too.
  static const std::string kLastLine = "\n</html>\r\n";
  if (text.size() < kLastLine.size() ||
      text.compare(text.size() - kLastLine.size(), kLastLine.size(),
                   kLastLine) != 0) {
    return "the last line is not </html> ended by CR LF";
  }
  size_t lastCr = text.size() - 2;
  // The text is known to end in CR LF here, so find() must succeed, and if the first CR is the
  // last one there is no other. "<html>\r\n</html>\r\n" has 17 bytes: the CR belongs at 15 but is
  // found at 6.
  size_t cr = text.find('\r');
  if (cr != lastCr) return "CR at byte " + std::to_string(cr);
  return "";
}

std::string tabFault(const std::string& text) {
  size_t tab = text.find('\t');
  if (tab != std::string::npos) return "tab at byte " + std::to_string(tab);
  return "";
}

std::string nonAsciiFault(const std::string& text) {
  int rockets = 0;
  size_t i = 0;
  while (i < text.size()) {
    // Where char is signed, a byte from 0x80 up is negative and would pass as ASCII without the
    // cast.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else if (text.compare(i, 4, kRocket) == 0) {
      ++rockets;
      // All four bytes are skipped together, or the next pass would report the second as a stray.
      // compare() clips at the end of the text, so a rocket cut to three bytes does not match.
      i += 4;
    } else {
      return "non-ASCII byte at " + std::to_string(i);
    }
  }
  if (rockets != 1) return std::to_string(rockets) + " rockets";
  return "";
}

// The markup is everything outside the one script element.
std::string markupFault(const std::string& text) {
  size_t start = text.find(kScriptStart);
  size_t end = text.find(kScriptEnd);
  if (start == std::string::npos || end == std::string::npos || end < start ||
      text.find(kScriptStart, start + 1) != std::string::npos) {
    return "not exactly one script element";
  }
  // Script code may hold `&`, so it is cut out first. The closing tag stays in the markup but
  // contains neither pattern searched for below.
  std::string markup = text.substr(0, start) + text.substr(end);
  size_t reference = markup.find('&');
  if (reference != std::string::npos) {
    return "character reference in the markup: " + markup.substr(reference, 8);
  }
  if (markup.find("<!--") != std::string::npos) return "comment in the markup";
  return "";
}

// Indentation in steps of four spaces, no trailing blanks, and the lines of
// eight spaces only between the console panel's children.
std::string whiteSpaceFault(const std::string& text) {
  std::vector<std::string> lines = splitLines(text);
  int separators = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::string where = "line " + std::to_string(i + 1);
    if (line == kSeparatorLine) {
      ++separators;
      // The last line has no successor, so that is tested before lines[i + 1] is read. 13 is eight
      // spaces plus the five characters of `<div `.
      if (i + 1 == lines.size() ||
          lines[i + 1].compare(0, 13, "        <div ") != 0) {
        return where + ": eight spaces not before a child of the panel";
      }
      // The trailing-blank test below would reject a separator line, so it must not get that far.
      continue;
    }
    size_t indent = line.find_first_not_of(' ');
    // A line of blanks counts as indented by its whole length: four spaces pass the step test,
    // then fail as a trailing blank.
    if (indent == std::string::npos) indent = line.size();
    if (indent % 4 != 0) {
      return where + ": indented by " + std::to_string(indent);
    }
    if (!line.empty() && line.back() == ' ') {
      return where + ": trailing blank";
    }
  }
  if (separators != 4) {
    return std::to_string(separators) + " lines of eight spaces";
  }
  return "";
}

struct Check {
  const char* name;
  std::string (*fault)(const std::string&);
};

const Check kChecks[] = {
    {"line endings", lineEndingFault},  {"tabs", tabFault},
    {"non-ASCII bytes", nonAsciiFault}, {"markup", markupFault},
    {"white space", whiteSpaceFault},
};

TEST(PageResource, KeepsEveryByteRule) {
  std::string page = readPage();
  ASSERT_FALSE(page.empty()) << "cannot read " << KELVRA_PAGE_FILE;
  for (const Check& check : kChecks) {
    SCOPED_TRACE(check.name);
    EXPECT_EQ(check.fault(page), "");
  }
}

TEST(PageResource, BeginsWithDoctypeAndDeclaresUtf8First) {
  std::string page = readPage();
  const std::string kStart =
      "<!DOCTYPE html>\n<html>\n<head>\n    <meta charset=\"UTF-8\">\n"
      "    <title>Kelvra - QNX</title>\n";
  EXPECT_EQ(page.substr(0, kStart.size()), kStart);
}

TEST(PageResource, ScriptIsTheBodysLastElementAfterAnEmptyLine) {
  std::string page = readPage();
  const std::string kBeforeScript = "\n    </div>\n\n    <script>\n";
  const std::string kAfterScript = "\n    </script>\n</body>\n</html>\r\n";
  EXPECT_NE(page.find(kBeforeScript), std::string::npos);
  // Sizes are unsigned: on a page shorter than the ending, the subtraction below would wrap.
  ASSERT_GE(page.size(), kAfterScript.size());
  EXPECT_EQ(page.substr(page.size() - kAfterScript.size()), kAfterScript);
}

// Small faulty texts, each breaking one rule, show that every check can fail.
TEST(PageResource, ChecksCatchTheirFaults) {
  // The `&&` inside the script shows that the markup check looks only outside it.
  const std::string kGood = std::string("<html>\n<div>") + kRocket +
                            "</div>\n<script>a && b</script>\n</html>\r\n";
  struct Case {
    const char* name;
    std::string (*fault)(const std::string&);
    std::string text;
  };
  const Case kCases[] = {
      {"LF on the last line", lineEndingFault, "<html>\n</html>\n"},
      {"CR LF on an inner line", lineEndingFault, "<html>\r\n</html>\r\n"},
      {"no line break at the end", lineEndingFault, "<html>\n</html>"},
      {"last line indented", lineEndingFault, "<html>\n </html>\r\n"},
      {"a tab", tabFault, "<html>\n\t</html>\r\n"},
      {"no rocket", nonAsciiFault, "plain"},
      {"two rockets", nonAsciiFault, std::string(kRocket) + kRocket},
      {"another character", nonAsciiFault, std::string(kRocket) + "\xC3\xA9"},
      {"a cut rocket", nonAsciiFault, "\xF0\x9F\x9A"},
      {"a character reference", markupFault, "<p>js&gt;</p><script></script>"},
      {"a comment", markupFault, "<!-- x --><script></script>"},
      {"no script", markupFault, "<p></p>"},
      {"two scripts", markupFault, "<script></script><script></script>"},
      {"an odd indent", whiteSpaceFault, "   <p>\n"},
      {"a trailing blank", whiteSpaceFault, "<p> \n"},
      {"eight spaces elsewhere", whiteSpaceFault, "        \n    <p>\n"},
  };
  for (const Check& check : kChecks) {
    if (check.fault == whiteSpaceFault) continue;  // kGood has no panel
    SCOPED_TRACE(check.name);
    EXPECT_EQ(check.fault(kGood), "");
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.fault(c.text), "");
  }
}

}  // namespace
