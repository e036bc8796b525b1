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

// ---- stream: the send thread ----------------------------------------------------------------------------

bool CUdxStream::WireHasRoom(double* packetsPerSecond) {
  UDT::TRACEINFO perf{};
  int32_t buffered = 0;
  int len = sizeof buffered;
  *packetsPerSecond = 0;
  if (UDT::perfmon(socket_, &perf, false) == UDT::ERROR ||
      UDT::getsockopt(socket_, 0, UDT_SNDDATA, &buffered, &len) == UDT::ERROR) {
    UDT::getlasterror().clear();
    return true;
  }
  double rate = perf.usPktSndPeriod > 0 ? 1e6 / perf.usPktSndPeriod : 1e5;
  *packetsPerSecond = rate;
  double unsent = static_cast<double>(buffered) - static_cast<double>(perf.pktFlightSize);
  return unsent < std::max(128.0, rate * 0.1);
}

void CUdxStream::SendLoop() {
  // A plain chunk is read straight into its frame, after the header and the file's id; one that may
  // be compressed goes through chunk.
  constexpr size_t kDataAt = kHeaderSize + 4;
  std::vector<uint8_t> plain(kDataAt + kMaxChunk);
  std::vector<uint8_t> chunk(kChunk);
  std::vector<uint8_t> packed(compressBound(kChunk) + 16);
  std::vector<uint8_t> frame;
  while (!stop_.load()) {
    std::vector<uint8_t> out;
    int64_t payloadBytes = 0;
    std::shared_ptr<SendJob> job;
    uint64_t offset = 0;
    size_t want = 0;
    // Bulk data waits while the transport holds more than a moment's worth of unsent data, so that
    // messages, cancels and the speed counters stay close to what is on the wire.
    double packetsPerSecond = 0;
    bool room = WireHasRoom(&packetsPerSecond);
    {
      std::unique_lock<std::mutex> lock(sendMutex_);
      sendCv_.wait_for(lock, std::chrono::milliseconds(room ? kPollMs : 2), [this, room] {
        return stop_.load() || !controlQueue_.empty() ||
               (room && (!rawQueue_.empty() || (sendJob_ && sendJob_->state == SendJob::kStreaming)));
      });
      if (stop_.load()) break;
      if (!room && controlQueue_.empty()) continue;
      if (!controlQueue_.empty()) {
        out = std::move(controlQueue_.front());
        controlQueue_.pop_front();
        if (!out.empty() && out[0] == static_cast<uint8_t>(FrameType::kMessage))
          payloadBytes = static_cast<int64_t>(out.size() - kHeaderSize);
      } else if (!rawQueue_.empty()) {
        out = std::move(rawQueue_.front());
        rawQueue_.pop_front();
        payloadBytes = static_cast<int64_t>(out.size() - kHeaderSize);
        rawQueued_ -= static_cast<size_t>(payloadBytes);
        spaceCv_.notify_all();
      } else if (sendJob_ && sendJob_->state == SendJob::kStreaming) {
        job = sendJob_;
        offset = job->next;
        // A chunk that may be compressed stays kChunk: older receivers take no more unpacked.
        size_t chunkBytes = kChunk;
        if (!job->zip)
          chunkBytes = std::clamp(static_cast<size_t>(packetsPerSecond * kPayloadBytes / 100), kChunk, kMaxChunk);
        want = static_cast<size_t>(std::min<uint64_t>(chunkBytes, job->size - job->next));
      } else {
        continue;
      }
    }
    // A rate or policy the owner set just before writing holds for what it wrote.
    ApplyOptions();
    if (job) {
      // File data is read outside the lock; a cancel meanwhile only makes this chunk go unsent.
      uint8_t* data = job->zip ? chunk.data() : plain.data() + kDataAt;
      ssize_t n = want ? pread(job->fd, data, want, static_cast<off_t>(offset)) : 0;
      if (want && n <= 0) {
        {
          std::lock_guard<std::mutex> lock(sendMutex_);
          if (sendJob_ == job) sendJob_->state = SendJob::kAwaitDone;
        }
        std::lock_guard<std::mutex> lock(postMutex_);
        postedSendErrors_.emplace_back(job->id, kUdxFileRead);
        continue;
      }
      size_t got = static_cast<size_t>(n);
      // The frame to write: the plain one in place, or one built in frame.
      const uint8_t* wire = nullptr;
      size_t wireBytes = 0;
      frame.clear();
      if (!job->zip && got) {
        WriteFrameHeader(plain.data(), FrameType::kFileData, 0, 4 + got);
        for (int i = 0; i < 4; ++i) plain[kHeaderSize + i] = static_cast<uint8_t>(job->id >> (8 * i));
        wire = plain.data();
        wireBytes = kDataAt + got;
      } else if (got) {
        FieldWriter head;
        head.U32(job->id);
        uLongf packedLen = static_cast<uLongf>(packed.size());
        bool useZip = job->zip && compress2(packed.data(), &packedLen, chunk.data(), got, 1) == Z_OK &&
                      packedLen + 4 < got;
        std::vector<uint8_t> payload = head.data();
        if (useZip) {
          FieldWriter raw;
          raw.U32(static_cast<uint32_t>(got));
          payload.insert(payload.end(), raw.data().begin(), raw.data().end());
          payload.insert(payload.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packedLen));
        } else {
          payload.insert(payload.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
        }
        AppendFrame(frame, FrameType::kFileData, useZip ? kFlagCompressed : 0, payload.data(), payload.size());
        wire = frame.data();
        wireBytes = frame.size();
      }
      // Summed outside the lock: only this thread moves a streaming job's sum and position.
      const uint32_t crc = FileCrc(job->crc, data, got);
      bool last = false;
      {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (sendJob_ != job || job->state != SendJob::kStreaming || job->next != offset) continue;
        job->crc = crc;
        job->next += got;
        if (job->next >= job->size) {
          job->state = SendJob::kAwaitDone;
          last = true;
        }
      }
      if (wireBytes && !SendAll(socket_, transport_, pace_, wire, wireBytes, stop_)) break;
      bytesSent_.fetch_add(static_cast<int64_t>(got));
      if (last) {
        FieldWriter w;
        w.U32(job->id).U64(job->size).U32(job->crc);
        frame.clear();
        AppendFrame(frame, FrameType::kFileEnd, 0, w.data().data(), w.data().size());
        if (!SendAll(socket_, transport_, pace_, frame.data(), frame.size(), stop_)) break;
      }
      continue;
    }
    if (!SendAll(socket_, transport_, pace_, out.data(), out.size(), stop_)) break;
    bytesSent_.fetch_add(payloadBytes);
  }
  if (!stop_.load()) sendFailed_.store(true);
}

}  // namespace fastudx
