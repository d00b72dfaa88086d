// A ZIP archive written entry by entry straight to its file, so memory stays
// flat however many entries it gets.
#pragma once

#include <cstddef>
#include <string>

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

} // namespace ofd
