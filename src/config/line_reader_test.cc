#include "config/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace vorn {
namespace {

// Every ReadLine result for input fed through a pipe.
std::vector<std::string> ReadAllLines(const std::string& input, size_t calls) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(fds[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  LineReader reader(fds[0]);
  std::vector<std::string> out;
  for (size_t i = 0; i < calls; ++i) {
    std::string line;
    bool full = reader.ReadLine(&line);
    out.push_back((full ? "+" : "-") + line);
  }
  writer.join();
  close(fds[0]);
  return out;
}

TEST(LineReaderTest, OneLinePerCallAndEndOfInputSticks) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"-", "-"}},
      {"a\nb\n", {"+a\n", "+b\n", "-"}},
      {"a\r\n\nlast", {"+a\r\n", "+\n", "-last", "-"}},
      {std::string(10000, 'x') + "\ny\n",
       {"+" + std::string(10000, 'x') + "\n", "+y\n", "-"}},
      {std::string(4095, 'x') + "\n" + std::string(4096, 'z'),
       {"+" + std::string(4095, 'x') + "\n", "-" + std::string(4096, 'z'),
        "-"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadAllLines(c.input, c.want.size()), c.want)
        << "input of " << c.input.size() << " bytes";
  }
}

TEST(LineReaderTest, ReadErrorEndsInputAndResetStartsOver) {
  LineReader reader(-1);
  std::string line = "kept";
  EXPECT_FALSE(reader.ReadLine(&line));
  EXPECT_EQ(line, "kept");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x\n", 2), 2);
  close(fds[1]);
  reader.Reset(fds[0]);
  line.clear();
  EXPECT_TRUE(reader.ReadLine(&line));
  EXPECT_EQ(line, "x\n");
  close(fds[0]);
}

}  // namespace
}  // namespace vorn
