/*
 * Checks that a file-backed body stream yields its head, the file's bytes and its tail, and that
 * it reports an error when the file's length no longer matches the size it was given. Each case
 * writes a file, opens and measures it, may alter it, then builds the stream over a worker pool
 * and drains it. Successful streams are rewound and read a second time to compare the bytes.
 */
#include "upload/file_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>

#include "testing/peers.h"

namespace vorn {
namespace {

using testing::TempDir;
using testing::WriteText;

// Stands in for the engine's inbox: it must outlive the pool that wakes it.
struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
};

// Drains a stream as the engine would: Read until the end, waiting for the
// wake whenever it has nothing at hand. Small reads cross chunk borders.
Result<std::string> Drain(BodyStream& s, size_t piece, Waker& w) {
  std::mutex& mu = w.mu;
  std::condition_variable& cv = w.cv;
  bool& woken = w.woken;
  s.Start([&w] {
    std::lock_guard<std::mutex> lock(w.mu);
    w.woken = true;
    w.cv.notify_all();
  });
  std::string out;
  std::vector<char> buf(piece);
  while (static_cast<int64_t>(out.size()) < s.size()) {
    Result<size_t> n = s.Read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    out.append(buf.data(), *n);
    // Zero bytes means nothing is ready yet, not the end; only the byte count against size() ends
    // the loop.
    if (*n == 0) {
      std::unique_lock<std::mutex> lock(mu);
      // The flag is tested under the lock, so a wake that came between the empty Read and this
      // wait still counts.
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return woken; })) {
        return Error("no wake");
      }
      // Cleared so the next wait needs a new wake. One left over from an earlier case merely costs
      // another empty Read.
      woken = false;
    }
  }
  return out;
}

TEST(FileBodyStream, SendsHeadFileTailOrFailsWhenTheFileChangesSize) {
  TempDir dir;
  // Declared before the pool, so it is destroyed after it.
  Waker waker;
  WorkPool pool;
  std::string content(3 * FileBodyStream::kChunk + 17, '\0');
  // Bytes vary with position, for example 35 + 1 = 36 at index 5, so misplaced data shows up in
  // the comparison.
  for (size_t i = 0; i < content.size(); i++) content[i] = char(i * 7 + i / 5);
  struct Case {
    const char* name;
    std::string content;
    size_t piece;
    // Done to the file after it was opened and measured.
    std::function<void(const std::string&)> change;
    bool fails;
  } cases[] = {
      {"unchanged, large reads", content, 1 << 20, nullptr, false},
      {"unchanged, odd reads", content, 1000, nullptr, false},
      {"empty file", "", 100, nullptr, false},
      {"exactly one chunk", content.substr(0, FileBodyStream::kChunk), 4096,
       nullptr, false},
      {"shrinks", content, 4096,
       [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 1000), 0); },
       true},
      {"grows", content, 4096,
       [](const std::string& p) {
         int fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_EQ(write(fd, "more", 4), 4);
         close(fd);
       },
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "f.pdf";
    WriteText(path, c.content);
    Result<UniqueFd> fd = OpenRegularNoFollow(path);
    ASSERT_TRUE(fd.ok());
    struct stat st;
    ASSERT_EQ(fstat(fd->get(), &st), 0);
    // Runs after fstat, so the stream below is built with the old size.
    if (c.change) c.change(path);
    auto s = FileBodyStream::Make("HEAD", std::move(*fd), st.st_size, "TAIL",
                                  path, &pool);
    Result<std::string> got = Drain(*s, c.piece, waker);
    if (c.fails) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(),
                "read " + path + ": file changed size while being sent");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    // The 8 is four bytes each of HEAD and TAIL, which is all an empty file sends.
    EXPECT_EQ(got->size(), c.content.size() + 8);
    EXPECT_TRUE(*got == "HEAD" + c.content + "TAIL");
    // A repeated POST sends the same bytes again.
    s->Rewind();
    std::string again;
    char buf[100000];
    // This pass polls with a short sleep instead of waiting on the waker.
    while (static_cast<int64_t>(again.size()) < s->size()) {
      Result<size_t> n = s->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok());
      again.append(buf, *n);
      if (*n == 0) usleep(1000);
    }
    EXPECT_TRUE(again == *got);
  }
}

}  // namespace
}  // namespace vorn
