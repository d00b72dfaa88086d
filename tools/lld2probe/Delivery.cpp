#include "Delivery.h"

#include <algorithm>
#include <cstdio>

namespace probe {
namespace {

Delivery* g_current = nullptr;

constexpr int64_t kEndOfPage = -2022, kEndOfFeed = -2038, kEndOfStack = -2045;
// Codes that come as a packet's message: the delivery goes on after them.
constexpr int64_t kMessages[] = {-3101, -2033, -2036, -2039};

bool IsMessage(int64_t code)
{
    return std::find(std::begin(kMessages), std::end(kMessages), code) != std::end(kMessages);
}

}  // namespace

Delivery::Delivery()
{
    g_current = this;
}

Delivery::~Delivery()
{
    End();
    g_current = nullptr;
}

long Delivery::Callback(uint32_t, uint32_t*, uint8_t* buffer, uint32_t size, long lines, long pixels,
                        STATUSLIST* list)
{
    return g_current ? g_current->Deliver(buffer, size, lines, pixels, list) : 1;
}

long Delivery::Deliver(uint8_t* buffer, uint32_t size, long lines, long pixels, const STATUSLIST* list)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_ || ended_) {
        ++stray_;
        return 1;
    }
    CallTotals& t = totals_;
    const unsigned block = ++t.callbacks;
    bool ends = false;
    if (!buffer && size == 0xFFFFFFFFu) {
        ++t.errors;
        ends = true;
    } else if (buffer && size) {
        side_.insert(side_.end(), buffer, buffer + size);
        t.bytes += size;
    }
    if (lines > 0)
        t.lines += lines;
    if (pixels >= 0)
        t.pixels = pixels;
    if (!list || list->wVersion != 200 || list->wSize != sizeof(STATUSLIST)) {
        ++t.badLists;
    } else {
        for (int64_t code : list->llCodes) {
            if (!code)
                continue;
            t.codes.push_back(code);
            t.eop |= code == kEndOfPage;
            t.eof |= code == kEndOfFeed;
            t.eos |= code == kEndOfStack;
            ends |= !IsMessage(code);
        }
    }
    long result = 0;
    if (block == cancelAt_) {
        result = 2;
        ends = true;
    }
    if (block == actionAt_ && action_ && !actionDue_)
        actionDue_ = true;  // the second thread takes over the end of the call
    if (ends)
        ended_ = true;
    changed_.notify_all();
    return result;
}

void Delivery::RunAction()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return actionDue_ || quit_; });
    if (quit_ && !actionDue_)
        return;
    std::function<long()> action = action_;
    lock.unlock();
    const long result = action();
    lock.lock();
    actionResult_ = result;
    actionDone_ = true;
    changed_.notify_all();
}

void Delivery::Begin(unsigned cancelAt, unsigned actionAt, std::function<long()> action)
{
    End();
    std::lock_guard<std::mutex> lock(mutex_);
    totals_ = CallTotals();
    active_ = true;
    ended_ = false;
    cancelAt_ = cancelAt;
    actionAt_ = actionAt;
    action_ = std::move(action);
    actionDue_ = actionDone_ = quit_ = false;
    actionResult_ = 0;
    if (actionAt_ && action_)
        second_ = std::thread(&Delivery::RunAction, this);
}

bool Delivery::Wait(std::chrono::seconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return actionDue_ ? actionDone_ : ended_; });
}

bool Delivery::ActionRan(long* result) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (actionDone_)
        *result = actionResult_;
    return actionDone_;
}

CallTotals Delivery::End()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        changed_.notify_all();
    }
    if (second_.joinable())
        second_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = false;
    return totals_;
}

namespace {

bool WriteAll(const std::string& path, const std::string& head, const std::vector<uint8_t>& body)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size() &&
              (body.empty() || std::fwrite(body.data(), 1, body.size(), f) == body.size());
    return std::fclose(f) == 0 && ok;
}

// Host-order 16-bit samples to high byte first.
std::vector<uint8_t> HighByteFirst(const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> out(data);
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
        const uint16_t v = static_cast<uint16_t>(data[i] | data[i + 1] << 8);
        out[i] = static_cast<uint8_t>(v >> 8);
        out[i + 1] = static_cast<uint8_t>(v);
    }
    return out;
}

}  // namespace

std::string WritePage(const std::string& dir, const std::string& stem, const std::vector<uint8_t>& data,
                      const PageShape& shape)
{
    const bool jfif = data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
    const uint32_t w = shape.width, bpl = shape.bytesPerLine;
    const bool gray = shape.kind == 2 || shape.kind == 6 || shape.kind == 7;
    const bool bilevel = shape.kind == 0 || shape.kind == 1 || shape.kind == 5;
    const uint32_t samples = gray ? w : shape.kind == 4 ? 3 * w : 0;
    std::string ext = ".raw", head;
    const bool eight = samples && bpl == samples, sixteen = samples && bpl == 2 * samples;
    if (jfif) {
        ext = ".jpg";
    } else if (w && (eight || sixteen)) {
        ext = gray ? ".pgm" : ".ppm";
        head = std::string(gray ? "P5\n" : "P6\n") + std::to_string(w) + " " + std::to_string(data.size() / bpl) +
               (sixteen ? "\n65535\n" : "\n255\n");
    } else if (bilevel && w && bpl == (w + 7) / 8) {
        ext = ".pbm";
        head = "P4\n" + std::to_string(w) + " " + std::to_string(data.size() / bpl) + "\n";
    }
    const std::string name = stem + ext;
    if (head.empty())
        return WriteAll(dir + "/" + name, head, data) ? name : std::string();
    // Whole lines only.
    std::vector<uint8_t> body(data.begin(), data.begin() + static_cast<long>(data.size() / bpl * bpl));
    if (sixteen)
        body = HighByteFirst(body);
    return WriteAll(dir + "/" + name, head, body) ? name : std::string();
}

}  // namespace probe
