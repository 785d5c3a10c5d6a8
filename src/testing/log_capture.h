// Test helper (linked into vorn_tests only): a Logger writing into an
// in-memory file, installed as the process-wide `logger` for the life of the
// object, and the records read back as text or as parsed JSON. Create and
// destroy it on the test's thread while no other thread logs; reading the
// records is safe while other threads log.
//
// Only the JSON library's forward declarations are included here, so that a
// test reading records as text does not compile the whole library; a test
// that calls Records, With or Messages includes <nlohmann/json.hpp> itself.
#ifndef VORN_TESTING_LOG_CAPTURE_H_
#define VORN_TESTING_LOG_CAPTURE_H_

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/log.h"

namespace vorn::testing {

class LogCapture {
 public:
  using Json = nlohmann::ordered_json;

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every complete line written so far, line feeds included.
  std::string All() const;

  // Each record's text with its time removed: {"level":...,"msg":...,...}.
  std::vector<std::string> Lines() const;

  // Number of records whose text (time removed) contains needle.
  int Count(const std::string& needle) const;

  // Each record parsed, its members in the order written.
  std::vector<Json> Records() const;

  // The parsed records with this message.
  std::vector<Json> With(const std::string& msg) const;

  std::vector<std::string> Messages() const;

 private:
  int fd_;
  std::unique_ptr<Logger> log_;
  Logger* previous_;
};

}  // namespace vorn::testing

#endif  // VORN_TESTING_LOG_CAPTURE_H_
