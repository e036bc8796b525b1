#pragma once
// The per-user folder that holds what only this user's processes may touch: the single-instance lock
// and the channel between instances. It is the per-user temporary folder; since that may sit in a
// shared /tmp, a folder that another user created, a link in its place or a folder others can enter is
// refused rather than used, so nobody else can take the lock or listen in another user's name.
#include <string>

namespace platform {

// The folder with a trailing "/", created with mode 0700 when missing; empty when it cannot be made
// private to the user.
std::string PrivateRuntimeDir();

}  // namespace platform
