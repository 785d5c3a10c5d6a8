/*
 * Presents head, file and tail as one run of bytes addressed by pos_. Pool tasks fill chunks_ with
 * file data and Read drains it; each side starts the next fetch when there is room. When the queue
 * is dry, Read returns what it has and sets want_wake_, and Fetch calls the wake once a chunk or
 * an error is in. mu_ guards what the two sides share, while pos_ stays with the calling thread.
 */
#include "upload/file_stream.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace vorn {

namespace {

// A chunk in hand and one being read: the disk and the network overlap.
constexpr size_t kChunksAhead = 2;

std::string ChangedSize(const std::string& path) {
  return "read " + path + ": file changed size while being sent";
}

}  // namespace

// The constructor is private so that a shared_ptr owns every stream, which shared_from_this in
// FetchLocked relies on.
std::shared_ptr<FileBodyStream> FileBodyStream::Make(
    std::string head, UniqueFd fd, int64_t file_size, std::string tail,
    std::string path, WorkPool* pool) {
  return std::shared_ptr<FileBodyStream>(
      new FileBodyStream(std::move(head), std::move(fd), file_size,
                         std::move(tail), std::move(path), pool));
}

FileBodyStream::FileBodyStream(std::string head, UniqueFd fd, int64_t file_size,
                               std::string tail, std::string path,
                               WorkPool* pool)
    : head_(std::move(head)),
      tail_(std::move(tail)),
      path_(std::move(path)),
      fd_(std::move(fd)),
      file_size_(file_size),
      pool_(pool) {}

int64_t FileBodyStream::size() const {
  return static_cast<int64_t>(head_.size()) + file_size_ +
         static_cast<int64_t>(tail_.size());
}

void FileBodyStream::Start(std::function<void()> wake) {
  MutexLock lock(mu_);
  wake_ = std::move(wake);
  // The first file chunk is requested before the head goes out, so the disk gets a head start.
  FetchLocked();
}

// Returns 0 at the end of the body and also when the next file bytes are not here yet.
Result<size_t> FileBodyStream::Read(char* buf, size_t n) {
  const int64_t head = static_cast<int64_t>(head_.size());
  const int64_t file_end = head + file_size_;
  size_t done = 0;
  while (done < n && pos_ < size()) {
    size_t room = n - done;
    if (pos_ < head) {
      size_t take = std::min(room, static_cast<size_t>(head - pos_));
      memcpy(buf + done, head_.data() + pos_, take);
      done += take;
      pos_ += static_cast<int64_t>(take);
    } else if (pos_ < file_end) {
      MutexLock lock(mu_);
      if (chunks_.empty()) {
        // Looked at only once the queue is empty, so chunks read before the failure are still
        // delivered.
        if (!error_.ok()) {
          if (done > 0) break;  // the bytes before it go out first
          return error_;
        }
        FetchLocked();
        // Set under the same lock as the emptiness check, so a chunk cannot arrive in between and
        // leave the reader asleep.
        want_wake_ = true;
        break;
      }
      const std::string& chunk = chunks_.front();
      size_t take = std::min(room, chunk.size() - chunk_pos_);
      memcpy(buf + done, chunk.data() + chunk_pos_, take);
      done += take;
      pos_ += static_cast<int64_t>(take);
      chunk_pos_ += take;
      if (chunk_pos_ == chunk.size()) {
        // This ends the life of the chunk reference and frees a slot for the next read.
        chunks_.pop_front();
        chunk_pos_ = 0;
        FetchLocked();
      }
    } else {
      size_t off = static_cast<size_t>(pos_ - file_end);
      size_t take = std::min(room, tail_.size() - off);
      memcpy(buf + done, tail_.data() + off, take);
      done += take;
      pos_ += static_cast<int64_t>(take);
    }
  }
  return done;
}

void FileBodyStream::Rewind() {
  // Until the first byte of the file has gone out, what is read or being
  // read still starts at the file's first byte and stays good.
  const bool file_untouched = pos_ <= static_cast<int64_t>(head_.size());
  pos_ = 0;
  MutexLock lock(mu_);
  if (file_untouched && error_.ok()) return;
  // A read still in progress carries the old number, so Fetch will drop its result, error
  // included.
  generation_++;
  chunks_.clear();
  chunk_pos_ = 0;
  fetch_off_ = 0;
  want_wake_ = false;
  error_ = Error();
  // A read of the old round still in progress is let finish before the next
  // one starts: a file whose reads stall never holds two disk workers.
  if (wake_ && !fetching_) FetchLocked();
}

void FileBodyStream::FetchLocked() {
  if (fetching_ || !error_.ok() || fetch_off_ >= file_size_ ||
      chunks_.size() >= kChunksAhead) {
    return;
  }
  fetching_ = true;
  int64_t off = fetch_off_;
  size_t len = static_cast<size_t>(
      std::min<int64_t>(static_cast<int64_t>(kChunk), file_size_ - off));
  // Advanced on submission, so the next call takes the following range. A 300000-byte file is read
  // as 131072, 131072 and 37856 bytes.
  fetch_off_ += static_cast<int64_t>(len);
  // The captured pointer keeps the stream and its descriptor alive until the task ends. mu_ is
  // held here and Fetch locks it, so the task must not run inside Submit.
  pool_->Submit([self = shared_from_this(), gen = generation_, off, len] {
    self->Fetch(gen, off, len);
  });
}

void FileBodyStream::Fetch(uint64_t generation, int64_t off, size_t len) {
  std::string chunk;
  Error err;
  try {
    chunk.resize(len);
  } catch (const std::bad_alloc&) {
    err = Error("read " + path_ + ": out of memory");
  }
  for (size_t got = 0; err.ok() && got < len;) {
    // pread may return less than asked, hence the loop, and it leaves the descriptor's own offset
    // alone, so a rewind needs no seek.
    ssize_t n = pread(fd_.get(), &chunk[got], len - got,
                      static_cast<off_t>(off + static_cast<int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Error::FromErrno("read", path_, errno);
    } else if (n == 0) {
      err = Error(ChangedSize(path_));  // it ends before its measured size
    } else {
      got += static_cast<size_t>(n);
    }
  }
  // Only the last chunk probes one byte past the measured end.
  if (err.ok() && off + static_cast<int64_t>(len) == file_size_) {
    char extra;
    ssize_t n;
    do {
      n = pread(fd_.get(), &extra, 1, static_cast<off_t>(file_size_));
    } while (n < 0 && errno == EINTR);
    if (n > 0) err = Error(ChangedSize(path_));  // it has grown
  }
  std::function<void()> wake;
  {
    MutexLock lock(mu_);
    // Cleared first, because FetchLocked does nothing while it is set.
    fetching_ = false;
    if (generation != generation_) {  // rewound meanwhile: start over
      if (wake_) FetchLocked();
      return;
    }
    if (!err.ok()) {
      error_ = err;
    } else {
      chunks_.push_back(std::move(chunk));
      FetchLocked();
    }
    if (want_wake_) {
      want_wake_ = false;
      // Copied under the lock but called after its release, so the callback may call Read, which
      // takes mu_ again.
      wake = wake_;
    }
  }
  if (wake) wake();
}

}  // namespace vorn
