#include "xmlentry.h"

#include "utf8.h"

#include <cstddef>

namespace ofd {

namespace {
const char kNamespace[] = "http://www.ofdspec.org/2016";
const char kPrefix[] = "ofd:";

// Whether `value` is UTF-8 of characters XML 1.0 can carry: tab, line feed,
// carriage return, U+0020 to U+D7FF, U+E000 to U+FFFD and U+10000 to
// U+10FFFF, each in its shortest form.
bool xmlText(const std::string& value)
{
    const auto* p = reinterpret_cast<const unsigned char*>(value.data());
    for (std::size_t i = 0; i < value.size();) {
        std::uint32_t c = 0;
        const std::size_t n = utf8Sequence(p + i, value.size() - i, c);
        if (n == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF)
            return false;
        i += n;
    }
    return true;
}
} // namespace

XmlEntry::XmlEntry() : text_("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") {}

// `value` with the characters markup gives a meaning escaped; in attributes
// also the quote and the white space that attribute parsing would fold.
void XmlEntry::append(const std::string& value, bool attribute)
{
    if (!xmlText(value)) {
        misused_ = true;
        return;
    }
    for (const char c : value) {
        switch (c) {
        case '&': text_ += "&amp;"; break;
        case '<': text_ += "&lt;"; break;
        case '>': text_ += "&gt;"; break;
        case '"': text_ += attribute ? "&quot;" : "\""; break;
        case '\t': text_ += attribute ? "&#9;" : "\t"; break;
        case '\n': text_ += attribute ? "&#10;" : "\n"; break;
        case '\r': text_ += "&#13;"; break;
        default: text_ += c;
        }
    }
}

void XmlEntry::closeStartTag()
{
    if (inStartTag_)
        text_ += '>';
    inStartTag_ = false;
}

XmlEntry& XmlEntry::start(const char* name)
{
    // A document has one root.
    if (open_.empty() && rootWritten_)
        misused_ = true;
    closeStartTag();
    open_.push_back(name);
    text_ += '<';
    text_ += kPrefix;
    text_ += name;
    if (!rootWritten_) {
        rootWritten_ = true;
        text_ += " xmlns:ofd=\"";
        text_ += kNamespace;
        text_ += '"';
    }
    inStartTag_ = true;
    return *this;
}

XmlEntry& XmlEntry::attr(const char* name, const std::string& value)
{
    if (!inStartTag_) {
        misused_ = true;
        return *this;
    }
    text_ += ' ';
    text_ += name;
    text_ += "=\"";
    append(value, true);
    text_ += '"';
    return *this;
}

XmlEntry& XmlEntry::attr(const char* name, unsigned value)
{
    return attr(name, std::to_string(value));
}

XmlEntry& XmlEntry::element(const char* name, const std::string& text)
{
    start(name);
    closeStartTag();
    append(text, false);
    return end();
}

XmlEntry& XmlEntry::end()
{
    if (open_.empty()) {
        misused_ = true;
        return *this;
    }
    if (inStartTag_) {
        text_ += "/>";
        inStartTag_ = false;
    } else {
        text_ += "</";
        text_ += kPrefix;
        text_ += open_.back();
        text_ += '>';
    }
    open_.pop_back();
    return *this;
}

bool XmlEntry::finish()
{
    while (!open_.empty())
        end();
    text_ += '\n';
    return rootWritten_ && !misused_;
}

} // namespace ofd
