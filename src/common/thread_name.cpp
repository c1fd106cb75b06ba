#include "common/thread_name.h"

#include <pthread.h>

#include <string>

#include "common/utf8.h"

namespace corvala {

void set_current_thread_name(std::string_view name) {
  constexpr std::size_t LINUX_MAX = 15;
  const std::string cut(name.substr(0, utf8_cut_length(name, LINUX_MAX)));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace corvala
