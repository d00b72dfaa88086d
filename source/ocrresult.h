// Reading a page's OCR result file: the page file's path followed by ".temp".
#pragma once

#include <istream>
#include <string>
#include <vector>

// Its argument without " ", "\t", "\n" and "\r" at either end.
std::string trim(const std::string &s);
// The trimmed pieces of str between occurrences of separator, the text after
// the last one included; empty pieces stay. separator must not be empty.
std::vector<std::string> split(std::string str, std::string separator);

struct OcrResult {
  std::string size;     // the line after "size:", as read
  std::string text;     // the "ocrcontenttxt:" section, each line followed by "\n"
  std::string content;  // the "ocrcontent:" section, lines joined
};

// Reads lines separated by "\n"; true (and *out replaced) only when size,
// text and content are all non-empty.
bool parseOcrResult(std::istream &in, OcrResult *out);
