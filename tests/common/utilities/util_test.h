// Small helpers shared by the utility tests.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "child.h"

// A string returned by the library, released at the end of the scope.
struct FreeText {
  void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

// The text, or "(null)" so that a null result shows in an assertion message.
inline std::string str(const Text &t) { return t ? std::string(t.get()) : std::string("(null)"); }

// Sets environment variables for one scope and restores them afterwards.
struct EnvGuard {
  std::vector<std::pair<std::string, std::unique_ptr<std::string>>> saved;
  void set(const std::string &name, const char *value) {
    std::string old;
    bool had = get_env(name, &old);
    saved.emplace_back(name, had ? std::make_unique<std::string>(old) : nullptr);
    set_env(name, value);
  }
  ~EnvGuard() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
      set_env(it->first, it->second ? it->second->c_str() : nullptr);
  }
};

// Changes the working folder for one scope.
struct CwdGuard {
  std::string old;
  explicit CwdGuard(const std::string &to) {
    old = current_dir();
    if (!change_dir(to)) old.clear();
  }
  ~CwdGuard() {
    if (!old.empty() && !change_dir(old)) abort();
  }
};
