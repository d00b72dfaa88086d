// A mount over a test's own folder that goes when the scope ends, also when
// a failed assertion leaves it early (needs a private mount namespace:
// tests/app-scan/private-mount.sh).
#pragma once

#include <sys/mount.h>

#include <string>

class ScopedMount {
public:
    ScopedMount(const std::string& source, const std::string& target, const char* type, unsigned long flags,
                const char* data = nullptr)
        : target_(target), mounted_(::mount(source.c_str(), target.c_str(), type, flags, data) == 0)
    {
    }
    ~ScopedMount()
    {
        if (mounted_)
            ::umount2(target_.c_str(), MNT_DETACH);
    }
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string target_;
    bool mounted_;
};
