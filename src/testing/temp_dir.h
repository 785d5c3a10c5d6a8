// Test helpers (linked into vorn_tests only): a private scratch directory
// that is removed with everything in it, and small whole-file helpers. Any
// thread; a TempDir belongs to the test that made it.
#ifndef VORN_TESTING_TEMP_DIR_H_
#define VORN_TESTING_TEMP_DIR_H_

#include <string>
#include <vector>

namespace vorn::testing {

// A directory under $TMPDIR (or /tmp), made on construction and removed with
// its whole tree on destruction. path() is empty when it could not be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

// The whole content of the file at path ("" when it cannot be read).
std::string ReadText(const std::string& path);

// Replaces the content of the file at path, creating it when needed.
void WriteText(const std::string& path, const std::string& data);

// Names in dir other than "." and "..", in directory order.
std::vector<std::string> ListDir(const std::string& dir);

}  // namespace vorn::testing

#endif  // VORN_TESTING_TEMP_DIR_H_
