// FileBodyStream: a request body made of a head in memory, the content of an
// open file, and a tail in memory, sent with an exact Content-Length while
// only a few chunks of the file are ever held.
//
// The file is read by a WorkPool (never on the engine thread): one chunk is
// fetched ahead of the one being sent, and the exchange pauses when the disk
// falls behind. At most one read of the file is out at any time, a rewind
// included, so a file whose reads stall holds one pool thread, not more. The
// file must keep the size measured when it was opened: when it ends early or
// holds more bytes at the end, Read fails and the exchange is broken off, so
// the wire never carries a body that disagrees with its Content-Length.
//
// Ownership: shared between the request (engine thread) and the pool task
// reading for it. The pool must not outlive the engine that receives the
// wakes, and both must outlive nothing else of it. Threads: the BodyStream
// calls come from the engine thread; the pool fills it from its threads.
#ifndef VORN_UPLOAD_FILE_STREAM_H_
#define VORN_UPLOAD_FILE_STREAM_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/thread_annotations.h"
#include "upload/http.h"
#include "upload/work_pool.h"

namespace vorn {

class FileBodyStream : public BodyStream,
                       public std::enable_shared_from_this<FileBodyStream> {
 public:
  // Bytes of the file read per pool task.
  static constexpr size_t kChunk = 128 * 1024;

  // path names the file in errors; file_size is what fstat gave when fd was
  // opened.
  static std::shared_ptr<FileBodyStream> Make(std::string head, UniqueFd fd,
                                              int64_t file_size,
                                              std::string tail,
                                              std::string path, WorkPool* pool);

  int64_t size() const override;
  void Start(std::function<void()> wake) override;
  Result<size_t> Read(char* buf, size_t n) override;
  void Rewind() override;

 private:
  FileBodyStream(std::string head, UniqueFd fd, int64_t file_size,
                 std::string tail, std::string path, WorkPool* pool);
  // Starts the next chunk's read when there is room for it.
  void FetchLocked() REQUIRES(mu_);
  // Pool thread: reads [off, off+len) of the file.
  void Fetch(uint64_t generation, int64_t off, size_t len);

  const std::string head_, tail_, path_;
  const UniqueFd fd_;
  const int64_t file_size_;
  WorkPool* const pool_;
  int64_t pos_ = 0;  // engine thread: the next byte of the whole body

  Mutex mu_;
  std::function<void()> wake_ GUARDED_BY(mu_);
  // A rewind makes reads in progress stale.
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  std::deque<std::string> chunks_ GUARDED_BY(mu_);
  size_t chunk_pos_ GUARDED_BY(mu_) = 0;   // bytes of chunks_.front() sent
  int64_t fetch_off_ GUARDED_BY(mu_) = 0;  // next file offset to read
  bool fetching_ GUARDED_BY(mu_) = false;
  bool want_wake_ GUARDED_BY(mu_) = false;
  Error error_ GUARDED_BY(mu_);
};

}  // namespace vorn

#endif  // VORN_UPLOAD_FILE_STREAM_H_
