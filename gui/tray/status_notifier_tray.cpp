#include "gui/tray/status_notifier_tray.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "common/thread_name.h"
#include "gui/icon/tray_icon.h"

namespace corvala {

namespace {

constexpr std::uint32_t MENU_REVISION = 1;

// The menu activations, from the bus thread to the menu thread.
class MenuStream {
 public:
  void push(std::string id) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(id));
    ready_.notify_one();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  // None once closed.
  std::optional<std::string> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return std::nullopt;
    auto id = std::move(queue_.front());
    queue_.pop_front();
    return id;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  bool closed_ = false;
};

struct TrayState {
  std::vector<std::uint8_t> icon_argb = rgba_to_argb_network_order(tray_icon_rgba());
  TraySender icon_sender;
  std::function<void()> wake;
  MenuStream menu_events;
  bool icon_thread_may_send = true;
  std::string service;              // the item's well-known name
  std::atomic<bool> shown = false;  // a watcher has taken the item
  sd_bus_slot* registration = nullptr;  // the registration waiting for its answer

  TrayState(TraySender sender, std::function<void()> wake_window)
      : icon_sender(std::move(sender)), wake(std::move(wake_window)) {}
  ~TrayState() { sd_bus_slot_unref(registration); }
  TrayState(const TrayState&) = delete;
  TrayState& operator=(const TrayState&) = delete;
};

// --- the item ---------------------------------------------------------------

int property_text(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                  sd_bus_error*) {
  const std::string_view name = property;
  const char* value = name == "Category" ? "ApplicationStatus"
                      : name == "Id"     ? "corvala"
                      : name == "Title"  ? "Corvala"
                      : name == "Status" ? "Active"
                                         : "";
  return sd_bus_message_append(reply, "s", value);
}

int append_pixmaps(sd_bus_message* reply, const TrayState& state) {
  int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
  if (r < 0) return r;
  r = sd_bus_message_open_container(reply, 'r', "iiay");
  if (r < 0) return r;
  r = sd_bus_message_append(reply, "ii", TRAY_ICON_SIZE, TRAY_ICON_SIZE);
  if (r < 0) return r;
  r = sd_bus_message_append_array(reply, 'y', state.icon_argb.data(), state.icon_argb.size());
  if (r < 0) return r;
  r = sd_bus_message_close_container(reply);
  if (r < 0) return r;
  return sd_bus_message_close_container(reply);
}

int property_icon(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                  sd_bus_error*) {
  return append_pixmaps(reply, *static_cast<TrayState*>(userdata));
}

int property_tooltip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                     sd_bus_error*) {
  int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
  if (r < 0) return r;
  r = sd_bus_message_append(reply, "s", "");
  if (r < 0) return r;
  r = sd_bus_message_append(reply, "a(iiay)", 0);
  if (r < 0) return r;
  r = sd_bus_message_append(reply, "ss", std::string(TRAY_TOOLTIP).c_str(), "");
  if (r < 0) return r;
  return sd_bus_message_close_container(reply);
}

int property_false(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", 0);
}

int property_window_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                       sd_bus_error*) {
  return sd_bus_message_append(reply, "i", 0);
}

int property_menu_path(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                       sd_bus_error*) {
  return sd_bus_message_append(reply, "o", STATUS_NOTIFIER_MENU_PATH);
}

// Activate: the primary click on the icon shows the window.
int method_activate(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto& state = *static_cast<TrayState*>(userdata);
  if (state.icon_thread_may_send) {
    if (state.icon_sender.send(TrayCommand::Show)) {
      state.wake();
    } else {
      state.icon_thread_may_send = false;  // the window is gone
    }
  }
  return sd_bus_reply_method_return(call, "");
}

// The host opens the exported menu itself; the other clicks do nothing.
int method_ignore(sd_bus_message* call, void*, sd_bus_error*) { return sd_bus_reply_method_return(call, ""); }

const sd_bus_vtable ITEM_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", property_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", property_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", property_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", property_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", property_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", property_icon, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", property_tooltip, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", property_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", property_window_id, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", property_menu_path, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", method_activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", method_ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", method_ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", method_ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_VTABLE_END,
};

// --- the menu ---------------------------------------------------------------

#define TRY(call)          \
  do {                     \
    const int r_ = (call); \
    if (r_ < 0) return r_; \
  } while (0)

int append_entry(sd_bus_message* m, const char* key, const char* text) {
  TRY(sd_bus_message_open_container(m, 'e', "sv"));
  TRY(sd_bus_message_append(m, "s", key));
  TRY(sd_bus_message_append(m, "v", "s", text));
  return sd_bus_message_close_container(m);
}

int append_entry(sd_bus_message* m, const char* key, bool value) {
  TRY(sd_bus_message_open_container(m, 'e', "sv"));
  TRY(sd_bus_message_append(m, "s", key));
  TRY(sd_bus_message_append(m, "v", "b", value ? 1 : 0));
  return sd_bus_message_close_container(m);
}

// The properties of item `number` (0: the root).
int append_properties(sd_bus_message* m, std::int32_t number) {
  TRY(sd_bus_message_open_container(m, 'a', "{sv}"));
  if (number == 0) {
    TRY(append_entry(m, "children-display", "submenu"));
  } else if (const auto item = tray_menu_item_for_number(number)) {
    if (item->id.empty()) {
      TRY(append_entry(m, "type", "separator"));
    } else {
      TRY(append_entry(m, "label", std::string(item->caption).c_str()));
      TRY(append_entry(m, "enabled", true));
      TRY(append_entry(m, "visible", true));
    }
  }
  return sd_bus_message_close_container(m);
}

int append_layout(sd_bus_message* m, std::int32_t number, bool with_children) {
  TRY(sd_bus_message_open_container(m, 'r', "ia{sv}av"));
  TRY(sd_bus_message_append(m, "i", number));
  TRY(append_properties(m, number));
  TRY(sd_bus_message_open_container(m, 'a', "v"));
  if (number == 0 && with_children) {
    for (std::int32_t child = 1; child <= static_cast<std::int32_t>(std::size(TRAY_MENU)); ++child) {
      TRY(sd_bus_message_open_container(m, 'v', "(ia{sv}av)"));
      TRY(append_layout(m, child, false));
      TRY(sd_bus_message_close_container(m));
    }
  }
  TRY(sd_bus_message_close_container(m));
  return sd_bus_message_close_container(m);
}

bool known_number(std::int32_t number) { return number == 0 || tray_menu_item_for_number(number).has_value(); }

int method_get_layout(sd_bus_message* call, void*, sd_bus_error* error) {
  std::int32_t parent = 0, depth = 0;
  TRY(sd_bus_message_read(call, "ii", &parent, &depth));
  if (!known_number(parent)) {
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "unknown menu item");
  }
  sd_bus_message* reply = nullptr;
  TRY(sd_bus_message_new_method_return(call, &reply));
  int r = sd_bus_message_append(reply, "u", MENU_REVISION);
  if (r >= 0) r = append_layout(reply, parent, depth != 0);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

int method_get_group_properties(sd_bus_message* call, void*, sd_bus_error*) {
  const std::int32_t* ids = nullptr;
  std::size_t size = 0;
  TRY(sd_bus_message_read_array(call, 'i', reinterpret_cast<const void**>(&ids), &size));
  std::vector<std::int32_t> wanted(ids, ids + size / sizeof(std::int32_t));
  if (wanted.empty()) {
    for (std::int32_t n = 0; n <= static_cast<std::int32_t>(std::size(TRAY_MENU)); ++n) wanted.push_back(n);
  }
  sd_bus_message* reply = nullptr;
  TRY(sd_bus_message_new_method_return(call, &reply));
  auto fill = [&]() -> int {
    TRY(sd_bus_message_open_container(reply, 'a', "(ia{sv})"));
    for (auto number : wanted) {
      if (!known_number(number)) continue;
      TRY(sd_bus_message_open_container(reply, 'r', "ia{sv}"));
      TRY(sd_bus_message_append(reply, "i", number));
      TRY(append_properties(reply, number));
      TRY(sd_bus_message_close_container(reply));
    }
    return sd_bus_message_close_container(reply);
  };
  int r = fill();
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

int method_get_property(sd_bus_message* call, void*, sd_bus_error* error) {
  std::int32_t number = 0;
  const char* name = nullptr;
  TRY(sd_bus_message_read(call, "is", &number, &name));
  const auto item = tray_menu_item_for_number(number);
  const std::string_view property = name;
  if (!item || item->id.empty() || (property != "label" && property != "enabled" && property != "visible")) {
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "unknown menu property");
  }
  if (property == "label") return sd_bus_reply_method_return(call, "v", "s", std::string(item->caption).c_str());
  return sd_bus_reply_method_return(call, "v", "b", 1);
}

void record_event(TrayState& state, std::int32_t number, std::string_view event) {
  if (event != "clicked") return;
  if (const auto item = tray_menu_item_for_number(number); item && !item->id.empty()) {
    state.menu_events.push(std::string(item->id));
  }
}

int method_event(sd_bus_message* call, void* userdata, sd_bus_error*) {
  std::int32_t number = 0;
  const char* event = nullptr;
  TRY(sd_bus_message_read(call, "is", &number, &event));
  record_event(*static_cast<TrayState*>(userdata), number, event);
  return sd_bus_reply_method_return(call, "");
}

int method_event_group(sd_bus_message* call, void* userdata, sd_bus_error*) {
  TRY(sd_bus_message_enter_container(call, 'a', "(isvu)"));
  std::vector<std::int32_t> unknown;
  for (;;) {
    const int r = sd_bus_message_enter_container(call, 'r', "isvu");
    if (r < 0) return r;
    if (r == 0) break;
    std::int32_t number = 0;
    const char* event = nullptr;
    TRY(sd_bus_message_read(call, "is", &number, &event));
    TRY(sd_bus_message_skip(call, "vu"));
    TRY(sd_bus_message_exit_container(call));
    if (known_number(number)) {
      record_event(*static_cast<TrayState*>(userdata), number, event);
    } else {
      unknown.push_back(number);
    }
  }
  TRY(sd_bus_message_exit_container(call));
  sd_bus_message* reply = nullptr;
  TRY(sd_bus_message_new_method_return(call, &reply));
  int r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(std::int32_t));
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

int method_about_to_show(sd_bus_message* call, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(call, "b", 0);
}

int method_about_to_show_group(sd_bus_message* call, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(call, "aiai", 0, 0);
}

int menu_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                  sd_bus_error*) {
  const std::string_view name = property;
  if (name == "Version") return sd_bus_message_append(reply, "u", 3u);
  if (name == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
  if (name == "Status") return sd_bus_message_append(reply, "s", "normal");
  return sd_bus_message_append(reply, "as", 0);
}

const sd_bus_vtable MENU_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", method_get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", method_get_group_properties,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", method_get_property, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", method_event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", method_event_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", method_about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", method_about_to_show_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

#undef TRY

// --- the watcher ------------------------------------------------------------

// The watcher forgets its items when it goes: a panel that restarts starts
// with an empty list, and so does one that comes after the program.
constexpr const char* WATCHER_OWNER_MATCH =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'";

int on_registered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  static_cast<TrayState*>(userdata)->shown = !sd_bus_message_is_method_error(reply, nullptr);
  return 0;
}

// Asynchronous: a watcher that takes its time, or never answers, holds up
// neither the window's start nor its quit. Without a watcher the bus answers
// with an error at once (not started on demand: a panel that is not running
// has its own way to come, and then the owner change registers the item).
int register_item(sd_bus* bus, TrayState& state) {
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus, &call, STATUS_NOTIFIER_WATCHER, "/StatusNotifierWatcher",
                                         STATUS_NOTIFIER_WATCHER, "RegisterStatusNotifierItem");
  if (r >= 0) r = sd_bus_message_set_auto_start(call, 0);
  if (r >= 0) r = sd_bus_message_append(call, "s", state.service.c_str());
  // Only the latest registration's answer counts: dropping the slot of an
  // earlier one that is still waiting drops its callback.
  state.registration = sd_bus_slot_unref(state.registration);
  if (r >= 0) r = sd_bus_call_async(bus, &state.registration, call, on_registered, &state, 0);
  sd_bus_message_unref(call);
  return r;
}

int on_watcher_owner_changed(sd_bus_message* signal, void* userdata, sd_bus_error*) {
  auto& state = *static_cast<TrayState*>(userdata);
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  const bool was_shown = state.shown.exchange(false);
  const bool watcher_gone = new_owner == nullptr || *new_owner == '\0';
  // The icon was the way back to a hidden window: show the window rather than
  // leave it, and a running share, out of reach until a panel comes back.
  if (was_shown && watcher_gone && state.icon_thread_may_send) {
    if (state.icon_sender.send(TrayCommand::Show)) {
      state.wake();
    } else {
      state.icon_thread_may_send = false;
    }
  }
  if (!watcher_gone) register_item(sd_bus_message_get_bus(signal), state);
  return 0;
}

// --- the threads ------------------------------------------------------------

// Owns the bus connection and the two threads: "corvala-tray-icon" serves the
// bus (the icon's clicks become Show there) and hands menu clicks to
// "corvala-tray-menu". Releasing it closes the connection, which takes the
// icon off the watcher, and joins both threads.
class StatusNotifierFacility final : public TrayFacility {
 public:
  StatusNotifierFacility(sd_bus* bus, std::unique_ptr<TrayState> state, int stop_fd)
      : bus_(bus), state_(std::move(state)), stop_fd_(stop_fd) {}

  ~StatusNotifierFacility() override {
    if (icon_thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(stop_fd_, &one, sizeof one);
      icon_thread_.join();
    }
    state_->menu_events.close();
    if (menu_thread_.joinable()) menu_thread_.join();
    sd_bus_flush_close_unref(bus_);
    ::close(stop_fd_);
  }

  bool icon_shown() const override { return state_->shown; }

  bool start(TraySender menu_sender) {
    try {
      icon_thread_ = std::thread([this] { run_bus(); });
      menu_thread_ = std::thread([this, sender = std::move(menu_sender)]() mutable { run_menu(sender); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

 private:
  void run_bus() {
    set_current_thread_name("corvala-tray-icon");
    try {
      for (;;) {
        const int processed = sd_bus_process(bus_, nullptr);
        if (processed < 0) break;
        if (processed > 0) continue;
        pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                         {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) break;
      }
    } catch (...) {
    }
    // Nothing more can arrive: the menu thread may end.
    state_->menu_events.close();
  }

  void run_menu(TraySender& sender) {
    set_current_thread_name("corvala-tray-menu");
    try {
      while (auto id = state_->menu_events.receive()) {
        const auto command = tray_command_for_menu_id(*id);
        if (!command) continue;
        if (!sender.send(*command)) return;
        state_->wake();
      }
    } catch (...) {
    }
  }

  sd_bus* bus_;
  std::unique_ptr<TrayState> state_;
  int stop_fd_;
  std::thread icon_thread_;
  std::thread menu_thread_;
};

}  // namespace

std::optional<TrayHandle> build_status_notifier_tray(std::function<void()> wake) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return std::nullopt;
  auto [sender, receiver] = tray_channel();
  TraySender menu_sender(sender);
  auto state = std::make_unique<TrayState>(std::move(sender), std::move(wake));
  state->service = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";

  TrayState* userdata = state.get();
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    sd_bus_flush_close_unref(bus);
    return std::nullopt;
  }
  // From here the connection, its objects and the threads go with the
  // facility; any failure is "no tray", never an abort.
  auto facility = std::make_unique<StatusNotifierFacility>(bus, std::move(state), stop_fd);
  if (sd_bus_request_name(bus, userdata->service.c_str(), 0) < 0) return std::nullopt;
  if (sd_bus_add_object_vtable(bus, nullptr, STATUS_NOTIFIER_ITEM_PATH, "org.kde.StatusNotifierItem", ITEM_VTABLE,
                               userdata) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, STATUS_NOTIFIER_MENU_PATH, "com.canonical.dbusmenu", MENU_VTABLE,
                               userdata) < 0) {
    return std::nullopt;
  }
  // Watched before the first look, so that a watcher that comes in between is
  // not missed (one registering twice is harmless).
  if (sd_bus_add_match(bus, nullptr, WATCHER_OWNER_MATCH, on_watcher_owner_changed, userdata) < 0) {
    return std::nullopt;
  }
  if (register_item(bus, *userdata) < 0) return std::nullopt;
  if (!facility->start(std::move(menu_sender))) return std::nullopt;
  return TrayHandle{std::move(receiver), std::move(facility)};
}

}  // namespace corvala
