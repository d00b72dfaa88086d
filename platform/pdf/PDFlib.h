// PDF documents made of image pages.
//
// Call order: begin_document, then per page load_image, begin_page_ext,
// fit_image, close_image, end_page_ext, and finally end_document. The
// document is written to a temporary file beside the output path and renamed
// into place by end_document; a document that is never ended (or fails)
// leaves no file and does not touch an existing one.
//
// Misuse (a call outside its scope, an invalid handle, an unknown option)
// throws PDFlib::Exception; the document is then abandoned and every further
// call throws. A failed write (a full disk) is kept and thrown by
// end_document, which then leaves the old file untouched. begin_document and
// load_image report an output that can't be created (or is not a regular
// file) or an unusable image file with -1 instead; JPEG images must be
// complete and Huffman-coded (baseline, extended or progressive). A failed
// allocation is reported the same ways: -1 from begin_document and
// load_image, PDFlib::Exception (NoMemory, the document abandoned) from the
// others and from the constructor. Every failure gives its kind (ErrorNumber) and, for a system
// failure, the errno value behind it.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>

class PDFlib {
public:
    class Exception : public std::exception {
    public:
        Exception(std::string errmsg, int errnum, std::string apiname, int syserrnum = 0, bool newname = false);
        std::string get_errmsg() const { return errmsg_; }
        int get_errnum() const { return errnum_; }
        // The errno value behind an IoError or NoMemory, else 0.
        int get_syserrnum() const { return syserrnum_; }
        // An IoError of the making of the output's name (the rename onto a
        // path where no file was), not of a write to a file that exists.
        bool get_newname() const { return newname_; }
        std::string get_apiname() const { return apiname_; }
        const char* what() const noexcept override { return errmsg_.c_str(); }

    private:
        std::string errmsg_;
        int errnum_;
        std::string apiname_;
        int syserrnum_;
        bool newname_;
    };

    // Error numbers carried by Exception and given by get_errnum: misuse,
    // the output that can't be created or written, memory, a page refused,
    // a page file written while it was read or since it was loaded.
    enum ErrorNumber {
        BadScope = 1, BadArgument = 2, BadHandle = 3, IoError = 4, NoMemory = 5, BadImage = 6, Changed = 7
    };

    // Memory procedures are not supported: all must be null.
    using AllocProc = void* (*)(std::size_t size, void* opaque);
    using ReallocProc = void* (*)(void* mem, std::size_t size, void* opaque);
    using FreeProc = void (*)(void* mem, void* opaque);

    explicit PDFlib(AllocProc allocproc = nullptr, ReallocProc reallocproc = nullptr, FreeProc freeproc = nullptr,
                    void* opaque = nullptr);
    ~PDFlib();
    PDFlib(const PDFlib&) = delete;
    PDFlib& operator=(const PDFlib&) = delete;

    // Only "hypertextencoding" is known; the documents hold no text, so its
    // value changes nothing.
    void set_parameter(const std::string& key, const std::string& value);

    // 1, or -1 when the output can't be created (see get_errmsg).
    int begin_document(const std::string& filename, const std::string& optlist);
    // Writes the document; one without pages ends without writing a file.
    void end_document(const std::string& optlist);

    // imagetype "jpeg" or "bmp". A handle >= 0, or -1 when the file is
    // missing, unreadable, damaged or not of that type (see get_errmsg).
    int load_image(const std::string& imagetype, const std::string& filename, const std::string& optlist);
    void close_image(int image);

    // Width and height in points.
    void begin_page_ext(double width, double height, const std::string& optlist);
    void end_page_ext(const std::string& optlist);

    // Places the image with its lower left corner at (x, y), at its size from
    // its resolution (72 dpi when it states none). Option "adjustpage" makes
    // the page end at the image's upper right corner.
    void fit_image(int image, double x, double y, const std::string& optlist);

    // Why the last begin_document or load_image gave -1: the text, its kind
    // (ErrorNumber) and the errno value behind an IoError or NoMemory (else 0).
    std::string get_errmsg() const;
    int get_errnum() const;
    int get_syserrnum() const;
    // Whether the last begin_document's failure was the making of a new
    // name (its temporary file's create), not a failure of a file there.
    bool get_newname() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};
