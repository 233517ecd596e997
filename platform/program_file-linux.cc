#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "platform/program_file.h"

bool is_own_program(const std::string& name) {
  // /proc/self/exe leads to the running file even when its name has gone.
  struct stat own, named;
  return stat("/proc/self/exe", &own) == 0 && stat(name.c_str(), &named) == 0 &&
         own.st_dev == named.st_dev && own.st_ino == named.st_ino;
}

std::string own_program_folder() {
  char link[PATH_MAX + 1];
  ssize_t size = readlink("/proc/self/exe", link, sizeof link - 1);
  if (size <= 0 || static_cast<size_t>(size) >= sizeof link - 1) return std::string();
  std::string path(link, static_cast<size_t>(size));
  // A program replaced or removed since it started still runs from its folder.
  static const std::string kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos) return std::string();
  return slash == 0 ? "/" : path.substr(0, slash);
}
