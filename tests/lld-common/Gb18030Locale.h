// The Chinese locale in GB18030, made unprivileged with localedef into a
// test's own folder and used through LOCPATH for the scope; the locale before
// it comes back at the end.
#pragma once

#include <clocale>
#include <cstdlib>
#include <string>

class Gb18030Locale {
public:
    explicit Gb18030Locale(const std::string& folder)
    {
        const char* old = std::getenv("LOCPATH");
        hadLocPath_ = old != nullptr;
        if (old) oldLocPath_ = old;
        previous_ = std::setlocale(LC_ALL, nullptr);
        if (std::system(("localedef -i zh_CN -f GB18030 '" + folder + "/zh_CN.GB18030' >/dev/null 2>&1").c_str()) != 0) {
            skipReason_ = "localedef cannot make zh_CN.GB18030 (the locales data is missing)";
            return;
        }
        ::setenv("LOCPATH", folder.c_str(), 1);
        if (!std::setlocale(LC_ALL, "zh_CN.GB18030")) skipReason_ = "zh_CN.GB18030 made by localedef is not taken";
    }
    ~Gb18030Locale()
    {
        std::setlocale(LC_ALL, previous_.c_str());
        if (hadLocPath_)
            ::setenv("LOCPATH", oldLocPath_.c_str(), 1);
        else
            ::unsetenv("LOCPATH");
    }
    Gb18030Locale(const Gb18030Locale&) = delete;
    Gb18030Locale& operator=(const Gb18030Locale&) = delete;

    // Empty when the locale is in use, else why not (the test skips with it).
    const std::string& skipReason() const { return skipReason_; }

private:
    std::string previous_, oldLocPath_, skipReason_;
    bool hadLocPath_ = false;
};
