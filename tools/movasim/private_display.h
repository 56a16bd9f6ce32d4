// An X display of our own when there is none: a virtual one (Xvfb) that
// lives as long as this object, so screenshots need no screen. With a
// usable $DISPLAY nothing is started and that display is used. FLTK keeps
// its connection for the process's life, so keep the object as long.
#pragma once

#include <sys/types.h>

#include <string>

namespace movasim {

class PrivateDisplay {
 public:
  PrivateDisplay() = default;
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // False with a message when no display is there and Xvfb cannot start.
  bool Ensure(std::string* error);

 private:
  pid_t server_ = -1;
};

}  // namespace movasim
