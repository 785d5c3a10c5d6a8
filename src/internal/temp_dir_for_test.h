// Test helpers: a scratch directory removed with its content, and small
// file utilities. Tests only.
#ifndef VORN_INTERNAL_TEMP_DIR_FOR_TEST_H_
#define VORN_INTERNAL_TEMP_DIR_FOR_TEST_H_

#include <dirent.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::testing_dirs {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vorn-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names in dir other than "." and "..", in directory order.
inline std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

}  // namespace vorn::testing_dirs

#endif  // VORN_INTERNAL_TEMP_DIR_FOR_TEST_H_
