// A ZIP archive written entry by entry straight to its file, so memory stays
// flat however many entries it gets; and the package's small XML files,
// made whole in memory and stored as one entry.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace docwriter {
class SiblingFile;
}

namespace ofd {

class ZipStream {
public:
    ZipStream() = default;
    ~ZipStream();
    ZipStream(const ZipStream&) = delete;
    ZipStream& operator=(const ZipStream&) = delete;

    // Writes into `file`, which must outlive the archive; every write goes
    // through its checks.
    bool open(docwriter::SiblingFile& file);
    bool isOpen() const { return zip_ != nullptr; }
    // Stored entries keep already-compressed data (JPEG, PNG) as it is.
    bool beginEntry(const std::string& name, bool compress);
    bool write(const void* data, std::size_t size);
    bool endEntry();
    bool addStored(const std::string& name, const void* data, std::size_t size);
    // Writes the central directory; false when anything failed on the way.
    bool close();
    void abandon();

private:
    void* zip_ = nullptr;
    bool inEntry_ = false;
    bool failed_ = false;
};

// One XML entry with elements in the "ofd" prefix, text and attribute
// values escaped. It is built in memory (a failed allocation throws
// std::bad_alloc) and reaches the archive only whole, in finish().
class XmlEntry {
public:
    XmlEntry(ZipStream& zip, std::string name);
    XmlEntry(const XmlEntry&) = delete;
    XmlEntry& operator=(const XmlEntry&) = delete;

    XmlEntry& start(const char* name);   // the first one declares the namespace
    XmlEntry& attr(const char* name, const std::string& value);
    XmlEntry& attr(const char* name, unsigned value);
    XmlEntry& element(const char* name, const std::string& text);
    XmlEntry& end();
    // Ends the open elements and stores the entry; false when the archive
    // could not take it, or an attribute or end came where none can be.
    bool finish();

private:
    void closeStartTag();

    ZipStream& zip_;
    std::string name_;
    std::string text_;
    std::vector<const char*> open_;   // elements begun and not ended
    bool inStartTag_ = false;
    bool rootWritten_ = false;
    bool misused_ = false;
};

} // namespace ofd
