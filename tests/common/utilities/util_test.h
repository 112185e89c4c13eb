// Small helpers shared by the utility tests.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

// A string returned by the library, released at the end of the scope.
struct FreeText {
  void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

// The text, or "(null)" so that a null result shows in an assertion message.
inline std::string str(const Text &t) { return t ? std::string(t.get()) : std::string("(null)"); }

inline std::string real_path(const std::string &path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// Sets environment variables for one scope and restores them afterwards.
struct EnvGuard {
  std::vector<std::pair<std::string, std::unique_ptr<std::string>>> saved;
  void set(const std::string &name, const char *value) {
    const char *old = getenv(name.c_str());
    saved.emplace_back(name, old ? std::make_unique<std::string>(old) : nullptr);
    if (value)
      setenv(name.c_str(), value, 1);
    else
      unsetenv(name.c_str());
  }
  ~EnvGuard() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }
};

// Changes the working folder for one scope.
struct CwdGuard {
  std::string old;
  explicit CwdGuard(const std::string &to) {
    char *here = getcwd(nullptr, 0);
    old = here ? here : "/";
    free(here);
    if (chdir(to.c_str()) != 0) old.clear();
  }
  ~CwdGuard() {
    if (!old.empty() && chdir(old.c_str()) != 0) abort();
  }
};
