#pragma once
// A scope in which the race detector checks none of this thread's reads and writes; nothing in any
// other build. For copies into and out of memory that the transport hands between its threads by
// means the detector cannot see (its buffers, and the datagrams that stand in for the kernel's): each
// such copy would count as a race that a suppression must then match, and matching costs so much per
// packet that a stream under the detector slows to a few packets a second. Keep the scope to the
// copy itself, so that everything around it stays checked.
#ifdef __SANITIZE_THREAD__
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace fastudx {

class UncheckedAccesses {
 public:
#ifdef __SANITIZE_THREAD__
  UncheckedAccesses() {
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  }
  ~UncheckedAccesses() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  }
#else
  UncheckedAccesses() = default;
#endif
  UncheckedAccesses(const UncheckedAccesses&) = delete;
  UncheckedAccesses& operator=(const UncheckedAccesses&) = delete;
};

}  // namespace fastudx
