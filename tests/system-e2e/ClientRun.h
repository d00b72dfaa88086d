// Runs an outside SANE client (scanimage, python3-sane) as a child process.
#pragma once

#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

// A client's run: its exit status (124 when its time-out ended it) and what
// it wrote to stderr.
struct ClientRun {
  int status = -1;
  std::string err;
};

// Starts `args` as a child whose stdout and stderr go to FOLDER/client.out and
// FOLDER/client.err, with the variables `env` (name, value) set. In a
// sanitizer build CLIENT_PRELOAD names the runtimes the uninstrumented client
// loads first, for the backend and driver it loads.
inline pid_t startClientIn(const std::string &folder, std::vector<std::string> args,
                           const std::vector<std::pair<std::string, std::string>> &env = {}) {
  const std::string out = folder + "/client.out", err = folder + "/client.err";
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) _exit(126);
    for (const auto &e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
#ifdef CLIENT_PRELOAD
    // The client's own leaks are not looked for.
    const char *preload = std::getenv("LD_PRELOAD");
    setenv("LD_PRELOAD", (std::string(CLIENT_PRELOAD) + (preload ? std::string(" ") + preload : "")).c_str(), 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return child;
}

// Waits for a started client: its exit status (128 + the signal that ended
// it) and what it wrote to stderr; after `seconds` it is killed (status 124).
inline ClientRun waitClientIn(const std::string &folder, pid_t child, int seconds = 60) {
  ClientRun run;
  if (child < 0) return run;
  int status = 0;
  bool late = false;
  for (int waited = 0;; ++waited) {
    const pid_t got = waitpid(child, &status, WNOHANG);
    if (got == child || (got < 0 && errno != EINTR)) break;
    if (!late && waited >= seconds * 100) {
      late = true;
      kill(child, SIGKILL);
    }
    usleep(10000);
  }
  run.status = late ? 124 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(folder + "/client.err");
  run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

// Runs `args` to its end, killed after `seconds`.
inline ClientRun runClientIn(const std::string &folder, const std::vector<std::string> &args, int seconds = 60) {
  return waitClientIn(folder, startClientIn(folder, args), seconds);
}
