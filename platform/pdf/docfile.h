// Output files written beside their final path and renamed into place, and
// the image checks shared by the PDF and OFD writers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace docwriter {

// A new, empty temporary file in the folder of `target`. The writer fills it
// by its path; commit() renames it over `target`. Destroying it uncommitted
// removes it, so a failed write never touches an existing file at `target`.
class SiblingFile {
public:
    explicit SiblingFile(const std::string& target);
    ~SiblingFile();
    SiblingFile(const SiblingFile&) = delete;
    SiblingFile& operator=(const SiblingFile&) = delete;

    bool ok() const { return !temp_.empty(); }
    const std::string& path() const { return temp_; }
    const std::string& target() const { return target_; }
    bool commit();
    void discard();

private:
    std::string target_;
    std::string temp_;
};

enum class ImageKind { Unknown, Jpeg, Png, Bmp, Tiff, Tga };

const char* kindName(ImageKind kind);

// Kind from the bytes, never from a file name.
ImageKind detectKind(const unsigned char* data, std::size_t size);

// Kind of a file's content; Unknown with a reason in `error` when it is
// missing, not a regular file or empty. `size` gets its length.
ImageKind detectFileKind(const std::string& path, long long& size, std::string& error);

// Whole file into `out`; false with a reason in `error` when it can't be read
// or is empty.
bool readWholeFile(const std::string& path, std::vector<unsigned char>& out, std::string& error);

struct JpegInfo {
    int width = 0;
    int height = 0;
    int components = 0;   // 1 gray, 3 colour, 4 CMYK
    bool adobeCmyk = false;
    double xdpi = 0;      // 0 when the file states no resolution
    double ydpi = 0;
};

// Reads the JPEG header and checks that the data is complete (ends with the
// end-of-image marker). False with a reason when it is not a usable JPEG.
bool probeJpeg(const unsigned char* data, std::size_t size, JpegInfo& info, std::string& error);
// The same for a file, reading only its header and its end.
bool probeJpegFile(const std::string& path, JpegInfo& info, std::string& error);

// Resolution from pixels per metre, which files store as whole numbers: a
// whole dpi comes back within 0.0127, so such values are rounded to it.
double dpiFromDotsPerMeter(double dpm);

// True when a PNG stream is complete (signature and final IEND chunk).
bool pngComplete(const unsigned char* data, std::size_t size);

// True when an uncompressed BMP holds all the pixel rows its header states.
bool bmpComplete(const unsigned char* data, std::size_t size);

} // namespace docwriter
