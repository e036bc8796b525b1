#pragma once
// The stream's callback gate, for the stream's own files: an event reaches its sink only while the
// stream is not released, and a Destroy waits for the callback in progress.
#include "outside/fastudx/udx_engine.h"
#include "outside/fastudx/udx_stream.h"

namespace fastudx {

template <typename F>
void CUdxStream::StreamEvent(F&& f) {
  IUdxTcpSink* sink;
  {
    std::lock_guard<std::mutex> lock(cbMutex_);
    sink = engine_->sink();
    if (released_.load() || !sink) return;
    EnterCallback();
  }
  f(sink);
  LeaveCallback();
}

template <typename F>
void CUdxStream::FileEvent(F&& f) {
  IUdxFSink* sink;
  {
    std::lock_guard<std::mutex> lock(cbMutex_);
    sink = fileSink_;
    if (released_.load() || !sink) return;
    EnterCallback();
  }
  f(sink);
  LeaveCallback();
}

}  // namespace fastudx
