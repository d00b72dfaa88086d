// The OCR result file format and its string helpers.
#include "ocrresult.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using Pieces = std::vector<std::string>;

// Whitespace, CR and LF included, goes from both ends while inner spaces stay; a leading # is
// kept, so dropping comment lines is not trim's work.
TEST(OcrResult, Trim) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"", ""}, {" \t\r\n", ""}, {"  a b \r\n", "a b"}, {"\tx", "x"}, {"x\r", "x"}, {"#x", "#x"},
  };
  for (const Case &c : cases) EXPECT_EQ(trim(c.in), c.out) << '"' << c.in << '"';
}

// Each separator found yields one more piece, so empty input gives one empty piece and "a," gives
// two. Pieces come back trimmed, and a longer separator matches only whole: "a::b:c" cut at "::"
// leaves "b:c" intact.
TEST(OcrResult, Split) {
  struct Case {
    const char *in, *sep;
    Pieces out;
  } cases[] = {
      {"a, b,,c", ",", {"a", "b", "", "c"}},
      {"", ",", {""}},
      {"a,", ",", {"a", ""}},
      {" x ", ";", {"x"}},
      {"1::2::", "::", {"1", "2", ""}},
      {"a::b:c", "::", {"a", "b:c"}},
  };
  for (const Case &c : cases) EXPECT_EQ(split(c.in, c.sep), c.out) << '"' << c.in << '"';
}

// A result counts only when size, text and content all end up non-empty. The size is the raw line
// after its keyword, hence "5\r", whereas text lines are trimmed.
TEST(OcrResult, Keywords) {
  struct Case {
    const char *name, *file;
    bool ok;
    // Text lines each keep a newline and content lines are joined without one, so x and y become
    // "xy". Once content has begun, a later ocrcontenttxt: line is itself content, giving
    // "cocrcontenttxt:d".
    const char *size, *text, *content;
  } cases[] = {
      {"example", "size:\n100x200\nocrcontenttxt:\nab\ncd\nocrcontent:\nx\ny\n", true, "100x200",
       "ab\ncd\n", "xy"},
      {"any letter case", "Size:\n1\nOCRCONTENTTXT:\nt\nOcrContent:\nc", true, "1", "t\n", "c"},
      {"size inside the text", "ocrcontenttxt:\nt\nsize:\n9x9\nocrcontent:\nc\n", true, "9x9",
       "t\n9x9\n", "c"},
      {"no switch back to text", "size:\n1\nocrcontenttxt:\nt\nocrcontent:\nc\nocrcontenttxt:\nd\n",
       true, "1", "t\n", "cocrcontenttxt:d"},
      {"skipped lines", "size:\n1\n\n  #x\nocrcontenttxt:\n\n # c\nx # y\nocrcontent:\n#z\nc\n",
       true, "1", "x # y\n", "c"},
      {"CRLF keeps the size's CR", "size:\r\n5\r\nocrcontenttxt:\r\n a \r\nocrcontent:\r\nc\r\n",
       true, "5\r", "a\n", "c"},
      {"size value taken as read", "size:\n  \nocrcontenttxt:\nt\nocrcontent:\nc", true, "  ", "t\n",
       "c"},
      {"size value is a keyword", "size:\nocrcontenttxt:\nt\nocrcontent:\nc", true,
       "ocrcontenttxt:", "t\n", "c"},
      {"text section before any keyword is ignored", "a\nsize:\n1\nocrcontenttxt:\nt\nocrcontent:\nc",
       true, "1", "t\n", "c"},
      {"no size", "ocrcontenttxt:\nt\nocrcontent:\nc\n", false, "", "", ""},
      {"empty size", "size:\n\nocrcontenttxt:\nt\nocrcontent:\nc\n", false, "", "", ""},
      {"size at the end", "ocrcontenttxt:\nt\nocrcontent:\nc\nsize:", false, "", "", ""},
      {"no text", "size:\n1\nocrcontent:\nc\n", false, "", "", ""},
      {"no content", "size:\n1\nocrcontenttxt:\nt\nocrcontent:\n\n", false, "", "", ""},
      {"empty file", "", false, "", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.file);
    // Filled beforehand so that a success must replace the old values, not append to them.
    OcrResult r{"old size", "old text", "old content"};
    ASSERT_EQ(parseOcrResult(in, &r), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.size, c.size);
      EXPECT_EQ(r.text, c.text);
      EXPECT_EQ(r.content, c.content);
    } else {
      // A failed parse must leave the caller's result untouched, even when some sections were
      // read.
      EXPECT_EQ(r.size, "old size");
      EXPECT_EQ(r.text, "old text");
      EXPECT_EQ(r.content, "old content");
    }
  }
}

}  // namespace
