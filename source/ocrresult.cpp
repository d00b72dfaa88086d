#include "ocrresult.h"

#include <cctype>
#include <utility>

namespace {

const char kBlank[] = " \t\n\r";

bool isKeyword(const std::string &line, const char *keyword) {
  size_t i = 0;
  for (; keyword[i] != '\0'; ++i) {
    if (i >= line.size() ||
        std::tolower(static_cast<unsigned char>(line[i])) != static_cast<unsigned char>(keyword[i]))
      return false;
  }
  return i == line.size();
}

}  // namespace

std::string trim(const std::string &s) {
  size_t begin = s.find_first_not_of(kBlank);
  if (begin == std::string::npos) return std::string();
  size_t end = s.find_last_not_of(kBlank);
  return s.substr(begin, end - begin + 1);
}

std::vector<std::string> split(std::string str, std::string separator) {
  std::vector<std::string> pieces;
  str += separator;
  size_t pos = 0;
  while (pos < str.size()) {
    size_t found = str.find(separator, pos);
    if (found == std::string::npos) break;
    pieces.push_back(trim(str.substr(pos, found - pos)));
    pos = found + separator.size();
  }
  return pieces;
}

bool parseOcrResult(std::istream &in, OcrResult *out) {
  enum class State { None, Text, Content } state = State::None;
  OcrResult found;
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (isKeyword(line, "size:")) {
      // The value line is taken as read and then handled like any other line.
      if (!std::getline(in, line)) break;
      found.size = line;
    }
    switch (state) {
      case State::None:
        if (isKeyword(line, "ocrcontenttxt:"))
          state = State::Text;
        else if (isKeyword(line, "ocrcontent:"))
          state = State::Content;
        break;
      case State::Text:
        if (isKeyword(line, "ocrcontent:"))
          state = State::Content;
        else
          found.text += line + "\n";
        break;
      case State::Content:
        found.content += line;
        break;
    }
  }
  if (found.size.empty() || found.text.empty() || found.content.empty()) return false;
  *out = std::move(found);
  return true;
}
