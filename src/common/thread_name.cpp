#include "common/thread_name.h"

#include <pthread.h>

#include <string>

namespace corvala {

void set_current_thread_name(std::string_view name) {
  constexpr std::size_t LINUX_MAX = 15;
  std::size_t length = name.size();
  if (length > LINUX_MAX) {
    length = LINUX_MAX;
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  }
  const std::string cut(name.substr(0, length));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace corvala
