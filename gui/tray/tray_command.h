#pragma once

// What the tray threads send to the window, and the channel that carries it:
// many senders, one receiver, unbounded, in order.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace corvala {

enum class TrayCommand : std::uint8_t { Show = 0, ToggleSharing = 1, CopyAddress = 2, Quit = 3 };

// The context menu's item ids, in menu order (a separator sits before "quit").
inline constexpr std::string_view TRAY_MENU_SHOW = "show";
inline constexpr std::string_view TRAY_MENU_TOGGLE = "toggle";
inline constexpr std::string_view TRAY_MENU_COPY_ADDRESS = "copy_addr";
inline constexpr std::string_view TRAY_MENU_QUIT = "quit";
inline constexpr std::string_view TRAY_TOOLTIP = "Corvala";

struct TrayMenuItem {
  std::string_view id;
  std::string_view caption;  // empty: a separator
};
inline constexpr TrayMenuItem TRAY_MENU[] = {
    {TRAY_MENU_SHOW, "打开 Corvala"},
    {TRAY_MENU_TOGGLE, "开始 / 停止共享"},
    {TRAY_MENU_COPY_ADDRESS, "复制本机地址"},
    {"", ""},
    {TRAY_MENU_QUIT, "退出"},
};

// The exported menu numbers its entries from 1 in menu order (0 is the root).
std::optional<TrayMenuItem> tray_menu_item_for_number(std::int32_t number);

// The command of a menu item id; none for any other id.
std::optional<TrayCommand> tray_command_for_menu_id(std::string_view id);

namespace detail {
struct TrayChannelState {
  std::mutex mutex;
  std::deque<TrayCommand> queue;
  int senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

class TraySender {
 public:
  explicit TraySender(std::shared_ptr<detail::TrayChannelState> state);
  TraySender(const TraySender& other);
  TraySender(TraySender&& other) noexcept : state_(std::move(other.state_)) {}
  TraySender& operator=(const TraySender&) = delete;
  TraySender& operator=(TraySender&&) = delete;
  ~TraySender();
  // False once the receiver is gone.
  bool send(TrayCommand command);

 private:
  std::shared_ptr<detail::TrayChannelState> state_;
};

class TrayReceiver {
 public:
  explicit TrayReceiver(std::shared_ptr<detail::TrayChannelState> state) : state_(std::move(state)) {}
  TrayReceiver(TrayReceiver&&) noexcept = default;
  TrayReceiver& operator=(TrayReceiver&&) noexcept = default;
  ~TrayReceiver();
  // The next waiting command; none when the channel is empty or closed.
  std::optional<TrayCommand> try_receive();

 private:
  std::shared_ptr<detail::TrayChannelState> state_;
};

std::pair<TraySender, TrayReceiver> tray_channel();

// Drains every waiting command and keeps one: Quit when any Quit was waiting,
// else the last one taken.
std::optional<TrayCommand> take_tray_command(TrayReceiver& receiver);

// Whatever keeps the tray icon alive (its bus connection and threads);
// releasing it removes the icon.
class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  // Whether a panel shows the icon now: panels go away and come back.
  virtual bool icon_shown() const { return true; }
};

// The window's end of the tray. Declared so that the facility (and its threads)
// goes before the receiver.
struct TrayHandle {
  TrayReceiver commands;
  std::unique_ptr<TrayFacility> facility;

  // While no icon is shown, nothing but the window itself leads back to it.
  bool icon_shown() const { return facility && facility->icon_shown(); }
};

}  // namespace corvala
