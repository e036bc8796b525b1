#include "outside/fastudx/udx_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "outside/fastudx/file_crc.h"
#include "outside/fastudx/pace_control.h"
#include "outside/fastudx/udt_access.h"
#include "outside/fastudx/udx_engine.h"
#include "outside/fastudx/udx_file_jobs.h"
#include "outside/fastudx/udx_helpers.h"
#include "outside/fastudx/udx_stream_events.h"
#include "outside/fastudx/unchecked_accesses.h"

namespace fastudx {

// ---- stream: receiving files ------------------------------------------------------------------------------

void CUdxStream::FailReceive(uint32_t id, int code) {
  // Tell the sender (about the file it sends) and this side's sink.
  FieldWriter w;
  w.U32(id).U8(1).U32(static_cast<uint32_t>(code));
  Queue(FrameType::kFileError, w.data());
  FileEvent([code](IUdxFSink* s) { s->OnTransFileErro(code); });
}

void CUdxStream::Preallocate(const RecvJob& job) {
  // The file's blocks taken at once rather than one write at a time; the size stays what was
  // written, so a cut transfer's partial file still says how much of it arrived. Where the file
  // system cannot, the writes allocate as before.
  constexpr uint64_t kPreallocateFrom = 4u << 20;
  if (job.size > job.pos && job.size - job.pos >= kPreallocateFrom)
    (void)fallocate(job.fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(job.pos), static_cast<off_t>(job.size - job.pos));
}

void CUdxStream::OnFileOffer(const FrameView& f) {
  FieldReader r(f.payload.data(), f.payload.size());
  uint32_t id = 0;
  uint64_t size = 0;
  uint8_t zip = 0;
  if (!r.U32(&id) || !r.U64(&size) || !r.U8(&zip)) return;
  std::string name = SafeFileName(r.Rest());
  {
    // A new offer replaces a file the sender gave up on.
    std::lock_guard<std::mutex> lock(fileMutex_);
    recvJob_.reset();
  }
  if (name.empty()) {
    FailReceive(id, kUdxFileNoPath);
    return;
  }
  recvFileSize_.store(static_cast<int64_t>(size));
  FileEvent([&name, size](IUdxFSink* s) { s->OnNewFile(name.c_str(), static_cast<int64_t>(size)); });
  std::string path;
  {
    std::lock_guard<std::mutex> lock(fileMutex_);
    path = !recvPath_.empty() ? recvPath_ : JoinPath(recvFolder_, name);
  }
  if (path.empty()) {
    FailReceive(id, kUdxFileNoPath);
    return;
  }
  // Blocks of an earlier file may still wait for the writer, perhaps for this very path.
  if (writer_) writer_->Drain();
  auto job = std::make_shared<RecvJob>();
  job->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (job->fd < 0) {
    FailReceive(id, kUdxFileOpen);
    return;
  }
  job->file = std::make_shared<WrittenFile>(job->fd);
  struct stat st {};
  uint64_t have = 0;
  if (fstat(job->fd, &st) == 0 && S_ISREG(st.st_mode)) have = static_cast<uint64_t>(st.st_size);
  uint32_t crc = 0;
  const bool whole = (f.flags & kFlagWhole) != 0;
  // A partial file resumes only when it is not longer than the file offered and can be read; a file
  // sent whole replaces it.
  if (whole || have > size || (have > 0 && !PrefixCrc(job->fd, have, &crc))) have = 0;
  if (whole && ftruncate(job->fd, 0) != 0) {
    FailReceive(id, kUdxFileWrite);
    return;
  }
  job->id = id;
  job->size = size;
  job->have = have;
  job->name = name;
  job->zip = zip && memoryZip_.load();
  if (whole) {
    job->file->crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
    job->state = RecvJob::kReceiving;
  }
  {
    std::lock_guard<std::mutex> lock(fileMutex_);
    recvJob_ = job;
  }
  FieldWriter w;
  w.U32(id).U64(have).U32(crc).U8(job->zip ? 1 : 0);
  Queue(FrameType::kFileAccept, w.data());
}

void CUdxStream::OnFileStart(const FrameView& f) {
  FieldReader r(f.payload.data(), f.payload.size());
  uint32_t id = 0;
  uint64_t offset = 0;
  if (!r.U32(&id) || !r.U64(&offset)) return;
  std::shared_ptr<RecvJob> job;
  {
    std::lock_guard<std::mutex> lock(fileMutex_);
    if (!recvJob_ || recvJob_->id != id || recvJob_->state != RecvJob::kAwaitStart) return;
    job = recvJob_;
  }
  // The sender may start over when the partial file is not a prefix of its file.
  if (offset > job->have || ftruncate(job->fd, static_cast<off_t>(offset)) != 0) {
    {
      std::lock_guard<std::mutex> lock(fileMutex_);
      if (recvJob_ == job) recvJob_.reset();
    }
    FailReceive(id, kUdxFileWrite);
    return;
  }
  job->pos = offset;
  job->file->crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  job->state = RecvJob::kReceiving;
  Preallocate(*job);
  if (offset > 0) FileEvent([offset](IUdxFSink* s) { s->OnFileContinue(offset); });
}

void CUdxStream::OnFileData(const FrameView& f) {
  FieldReader r(f.payload.data(), f.payload.size());
  uint32_t id = 0;
  if (!r.U32(&id)) return;
  int error = kUdxFileOk;
  {
    std::lock_guard<std::mutex> lock(fileMutex_);
    if (!recvJob_ || recvJob_->id != id || recvJob_->state != RecvJob::kReceiving) return;  // cancelled
    RecvJob& job = *recvJob_;
    const uint8_t* data = r.Here();
    size_t len = r.Remaining();
    std::vector<uint8_t> unpacked;
    if (f.flags & kFlagCompressed) {
      uint32_t rawLen = 0;
      uLongf outLen = 0;
      if (!job.zip || !r.U32(&rawLen) || rawLen > 16 * kChunk) {
        error = kUdxFileBadData;
      } else {
        unpacked.resize(rawLen);
        outLen = rawLen;
        if (uncompress(unpacked.data(), &outLen, r.Here(), static_cast<uLong>(r.Remaining())) != Z_OK ||
            outLen != rawLen)
          error = kUdxFileBadData;
      }
      data = unpacked.data();
      len = rawLen;
    }
    if (error == kUdxFileOk && job.file->failed.load()) error = kUdxFileWrite;
    if (error == kUdxFileOk) {
      // Written and summed by the writer's thread, in order; this thread goes back to the transport.
      if (!writer_) writer_ = std::make_unique<FileWriter>();
      writer_->Write(job.file, job.pos, data, len);
      job.pos += len;
      bytesRecv_.fetch_add(static_cast<int64_t>(len));
      return;
    }
    recvJob_.reset();
    recvPath_.clear();
  }
  FailReceive(id, error);
}

void CUdxStream::OnFileEnd(const FrameView& f) {
  FieldReader r(f.payload.data(), f.payload.size());
  uint32_t id = 0, crc = 0;
  uint64_t size = 0;
  if (!r.U32(&id) || !r.U64(&size) || !r.U32(&crc)) return;
  std::shared_ptr<RecvJob> job;
  {
    std::lock_guard<std::mutex> lock(fileMutex_);
    if (!recvJob_ || recvJob_->id != id || recvJob_->state != RecvJob::kReceiving) return;
    job = recvJob_;
    recvJob_.reset();
    recvPath_.clear();
  }
  // The file's sum and any failed write are known once the writer has written all of it.
  if (writer_) writer_->Drain();
  int error = kUdxFileOk;
  if (job->file->failed.load())
    error = kUdxFileWrite;
  else if (job->pos != size || size != job->size)
    error = kUdxFileSizeMismatch;
  else if (job->file->crc != crc)
    error = kUdxFileChecksum;
  std::string name = job->name;
  job.reset();  // closes the file before anyone is told
  bool pass = error == kUdxFileOk;
  FieldWriter w;
  w.U32(id).U8(pass ? 1 : 0).U32(static_cast<uint32_t>(error));
  Queue(FrameType::kFileDone, w.data());
  FileEvent([&name, pass, error](IUdxFSink* s) { s->FileTransmitDone(name.c_str(), pass, error); });
}

// ---- stream: sending files (answers of the receiver) ---------------------------------------------------------

void CUdxStream::OnFileAccept(const FrameView& f) {
  FieldReader r(f.payload.data(), f.payload.size());
  uint32_t id = 0, crc = 0;
  uint64_t offset = 0;
  uint8_t zip = 0;
  if (!r.U32(&id) || !r.U64(&offset) || !r.U32(&crc) || !r.U8(&zip)) return;
  std::shared_ptr<SendJob> job;
  bool whole = false;
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!sendJob_ || sendJob_->id != id) return;
    whole = sendJob_->whole;
    if (!whole && sendJob_->state != SendJob::kOffered) return;
    job = sendJob_;
  }
  if (whole) {
    // Its data is already on the way: the accept only tells that the receiver took the file.
    std::string name = job->name;
    FileEvent([&name](IUdxFSink* s) { s->OnSendFileBegin(name.c_str()); });
    return;
  }
  // Resume only when the receiver's partial file is a prefix of this one.
  if (offset > 0) {
    uint32_t mine = 0;
    if (offset > job->size || !PrefixCrc(job->fd, offset, &mine) || mine != crc) offset = 0;
  }
  std::string name = job->name;
  FileEvent([&name](IUdxFSink* s) { s->OnSendFileBegin(name.c_str()); });
  if (offset > 0) FileEvent([offset](IUdxFSink* s) { s->OnFileContinue(offset); });
  FieldWriter w;
  w.U32(id).U64(offset);
  std::vector<uint8_t> frame;
  AppendFrame(frame, FrameType::kFileStart, 0, w.data().data(), w.data().size());
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (sendJob_ != job) return;  // cancelled during the callbacks
    controlQueue_.push_back(std::move(frame));
    job->next = offset;
    job->zip = zip != 0;
    job->crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
    job->state = SendJob::kStreaming;
  }
  sendCv_.notify_one();
}

void CUdxStream::OnFileDone(const FrameView& f) {
  FieldReader r(f.payload.data(), f.payload.size());
  uint32_t id = 0, error = 0;
  uint8_t pass = 0;
  if (!r.U32(&id) || !r.U8(&pass) || !r.U32(&error)) return;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!sendJob_ || sendJob_->id != id) return;
    name = sendJob_->name;
    sendJob_.reset();
  }
  int e = static_cast<int>(error);
  bool ok = pass != 0;
  FileEvent([&name, ok, e](IUdxFSink* s) { s->FileTransmitDone(name.c_str(), ok, e); });
}

void CUdxStream::OnFileErrorFrame(const FrameView& f) {
  FieldReader r(f.payload.data(), f.payload.size());
  uint32_t id = 0, code = 0;
  uint8_t aboutMyUpload = 0;
  if (!r.U32(&id) || !r.U8(&aboutMyUpload) || !r.U32(&code)) return;
  bool mine = false;
  if (aboutMyUpload) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    mine = sendJob_ && sendJob_->id == id;
    if (mine) sendJob_.reset();
  } else {
    std::lock_guard<std::mutex> lock(fileMutex_);
    mine = recvJob_ && recvJob_->id == id;
    if (mine) {
      recvJob_.reset();
      recvPath_.clear();
    }
  }
  int c = static_cast<int>(code);
  if (mine) FileEvent([c](IUdxFSink* s) { s->OnTransFileErro(c); });
}

void CUdxStream::OnCancelFrame(const FrameView& f) {
  FieldReader r(f.payload.data(), f.payload.size());
  uint32_t id = 0;
  uint8_t senderCancelled = 0;
  if (!r.U32(&id) || !r.U8(&senderCancelled)) return;
  bool had = false;
  if (senderCancelled) {
    // The peer gave up sending: the partial file stays for a later resume.
    std::lock_guard<std::mutex> lock(fileMutex_);
    had = recvJob_ && recvJob_->id == id;
    if (had) {
      recvJob_.reset();
      recvPath_.clear();
    }
  } else {
    std::lock_guard<std::mutex> lock(sendMutex_);
    had = sendJob_ && sendJob_->id == id;
    if (had) sendJob_.reset();
  }
  if (had) FileEvent([](IUdxFSink* s) { s->OnFileCanceled(); });
  FieldWriter w;
  w.U32(id).U8(senderCancelled);
  Queue(FrameType::kCancelAck, w.data());
}

void CUdxStream::OnCancelAckFrame(const FrameView& f) {
  FieldReader r(f.payload.data(), f.payload.size());
  uint32_t id = 0;
  uint8_t myUpload = 0;
  if (!r.U32(&id) || !r.U8(&myUpload)) return;
  bool mine = false;
  if (myUpload) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    mine = cancelledSendId_ == id;
    if (mine) cancelledSendId_ = 0;
  } else {
    std::lock_guard<std::mutex> lock(fileMutex_);
    mine = cancelledRecvId_ == id;
    if (mine) cancelledRecvId_ = 0;
  }
  if (mine) FileEvent([](IUdxFSink* s) { s->OnCancelAck(); });
}

}  // namespace fastudx
