/*
 * Lets code be called back with an event and two records without knowing the receiver's type;
 * CallbackFunctor binds that interface to an object and one of its methods.
 */
#pragma once
// The callback interface of the manager. The manager and jobs keep clones; the caller keeps its own.
#include <cstdint>

#include "oxtp/records.h"

namespace Orvix::OxtpManager {

class Functor {
 public:
  virtual ~Functor() = default;
  // The caller owns the new object.
  virtual Functor* Clone() const = 0;
  virtual int32_t Call(int32_t event, const SessionRecord& session, const FileRecord& file) = 0;
  virtual bool Equals(const Functor& other) const = 0;
};

template <typename T>
class CallbackFunctor : public Functor {
 public:
  using Member = int32_t (T::*)(int32_t, const SessionRecord&, const FileRecord&);
  // The object is not owned and must outlive this functor and its clones.
  CallbackFunctor(T* object, Member member) : object_(object), member_(member) {}
  Functor* Clone() const override { return new CallbackFunctor(object_, member_); }
  int32_t Call(int32_t event, const SessionRecord& session, const FileRecord& file) override {
    return (object_->*member_)(event, session, file);
  }
  // Clones equal their original; a functor for another class does not, as the cast gives null.
  bool Equals(const Functor& other) const override {
    const auto* o = dynamic_cast<const CallbackFunctor<T>*>(&other);
    return o && o->object_ == object_ && o->member_ == member_;
  }

 private:
  T* object_;
  Member member_;
};

}  // namespace Orvix::OxtpManager
