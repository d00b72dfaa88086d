/*
 * Sets up the process environment for SANE tests: writeConfig creates a dll.conf, and useConfig
 * points SANE at its folder and the loader at the fake backend.
 */
#include "sane_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace sanetest {

void writeConfig(const std::string &dir, const std::vector<std::string> &backends) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir + "/dll.conf", std::ios::trunc);
  for (const std::string &b : backends) out << b << '\n';
  if (!out) throw std::runtime_error("cannot write " + dir + "/dll.conf");
}

void useConfig(const std::string &dir) {
  setenv("SANE_CONFIG_DIR", dir.c_str(), 1);
  std::string path = fakeBackendDir();
  // An empty old value is skipped, as a trailing ":" would add the current directory.
  if (const char *old = std::getenv("LD_LIBRARY_PATH"); old && *old) path += std::string(":") + old;
  setenv("LD_LIBRARY_PATH", path.c_str(), 1);
}

std::string fakeBackendDir() { return FAKE_BACKEND_DIR; }

}  // namespace sanetest
