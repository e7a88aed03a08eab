// Locales for tests of locale-dependent faults: machines seldom have more than C installed.
#pragma once

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/fixtures/temp_folder.h"

namespace qarv::test {

// Switches `category` to `name` (such as "tr_TR.UTF-8"), compiling the locale from the system's
// locale sources into a private folder when it is not installed. False when neither works.
inline bool UseLocale(int category, const std::string& name) {
  if (std::setlocale(category, name.c_str())) return true;
  namespace fs = std::filesystem;
  const fixtures::TTempFolder temp("locale");
  const fs::path& dir = temp.Path();
  const size_t dot = name.find('.');
  const std::string cmd = "localedef -c -i " + name.substr(0, dot) + " -f " +
                          (dot == std::string::npos ? "UTF-8" : name.substr(dot + 1)) + " '" +
                          (dir / name).string() + "' >/dev/null 2>&1";
  bool ok = false;
  if (std::system(cmd.c_str()) == 0) {
    ::setenv("LOCPATH", dir.c_str(), 1);
    ok = std::setlocale(category, name.c_str()) != nullptr;  // loaded now: the folder may go
    ::unsetenv("LOCPATH");
  }
  return ok;
}

}  // namespace qarv::test
