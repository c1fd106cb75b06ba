// A stand-in for a desktop's status-notifier watcher, for tests on a private
// session bus: it owns the watcher's name, accepts registrations and prints
// "registered <service> <sender>" for each, then runs until SIGTERM/SIGINT.
// With "--hold" it answers no registration until SIGUSR1 (a watcher that hangs).

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool hold = false;
std::vector<sd_bus_message*> held;

int register_item(sd_bus_message* call, void*, sd_bus_error*) {
  const char* service = nullptr;
  const int r = sd_bus_message_read(call, "s", &service);
  if (r < 0) return r;
  std::printf("%s %s %s\n", hold ? "held" : "registered", service, sd_bus_message_get_sender(call));
  std::fflush(stdout);
  if (hold) {
    held.push_back(sd_bus_message_ref(call));
    return 1;
  }
  return sd_bus_reply_method_return(call, "");
}

int register_host(sd_bus_message* call, void*, sd_bus_error*) { return sd_bus_reply_method_return(call, ""); }

int property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply, void*, sd_bus_error*) {
  const std::string property = name;
  if (property == "IsStatusNotifierHostRegistered") return sd_bus_message_append(reply, "b", 1);
  if (property == "ProtocolVersion") return sd_bus_message_append(reply, "i", 0);
  return sd_bus_message_append(reply, "as", 0);
}

const sd_bus_vtable WATCHER[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", register_item, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", register_host, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", property, 0, 0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", property, 0, 0),
    SD_BUS_PROPERTY("ProtocolVersion", "i", property, 0, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  hold = argc > 1 && std::strcmp(argv[1], "--hold") == 0;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGUSR1);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC);

  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", WATCHER,
                               nullptr) < 0 ||
      sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", 0) < 0) {
    std::fprintf(stderr, "fake watcher: cannot take the watcher's name\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) break;
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(stop_fd, &info, sizeof info) != sizeof info || info.ssi_signo != SIGUSR1) break;
      hold = false;
      for (auto* call : held) {
        sd_bus_reply_method_return(call, "");
        sd_bus_message_unref(call);
      }
      held.clear();
    }
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
