// The package's small XML files, built whole in memory and checked, for the
// caller to store as one entry.
#pragma once

#include <string>
#include <vector>

namespace ofd {

// One XML document with elements in the "ofd" prefix, text and attribute
// values escaped. A failed allocation throws std::bad_alloc. Misuse fails
// the document: text XML 1.0 cannot carry (a control character but tab,
// line feed and carriage return, invalid UTF-8, a surrogate, U+FFFE or
// U+FFFF), a second root, an attribute or an end where none can be.
class XmlEntry {
public:
    XmlEntry();
    XmlEntry(const XmlEntry&) = delete;
    XmlEntry& operator=(const XmlEntry&) = delete;

    XmlEntry& start(const char* name);   // the first one declares the namespace
    XmlEntry& attr(const char* name, const std::string& value);
    XmlEntry& attr(const char* name, unsigned value);
    XmlEntry& element(const char* name, const std::string& text);
    XmlEntry& end();
    // Ends the open elements; false when the document was misused.
    bool finish();
    // The document, whole once finish() gave true.
    const std::string& text() const { return text_; }

private:
    void closeStartTag();
    void append(const std::string& value, bool attribute);

    std::string text_;
    std::vector<const char*> open_;   // elements begun and not ended
    bool inStartTag_ = false;
    bool rootWritten_ = false;
    bool misused_ = false;
};

} // namespace ofd
