// SANE configuration folders for tests: never the system's dll.conf.
#pragma once

#include <string>
#include <vector>

namespace sanetest {

// Makes DIR (and its parents) and writes DIR/dll.conf listing exactly these
// backends, one per line ("test", "fakescan"); an empty list lists none.
void writeConfig(const std::string &dir, const std::vector<std::string> &backends);

// Sets SANE_CONFIG_DIR to DIR (without the ":" that would add the system
// folders) and puts the fake backend's folder first on LD_LIBRARY_PATH.
// Call before the first sane_init of the process.
void useConfig(const std::string &dir);

// Folder holding libsane-fakescan.so.1.
std::string fakeBackendDir();

}  // namespace sanetest
