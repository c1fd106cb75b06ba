#pragma once

// The state of the GUI host's one window and what its frames do apart from
// drawing: the status poll, the tray commands, closing, and the actions of the
// buttons with the message line that reports them. Free of the toolkit: the
// window layer and the clipboard are passed in.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "gui/app/window_layer.h"
#include "gui/tray/tray_command.h"
#include "native/share_backend.h"
#include "platform/clock.h"

namespace corvala {

inline constexpr std::chrono::milliseconds STATUS_POLL_INTERVAL{500};
inline constexpr std::chrono::milliseconds RUNNING_REPAINT_INTERVAL{500};

struct HostAppParts {
  std::unique_ptr<ShareBackend> backend;
  std::shared_ptr<WindowLayer> window;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<MonotonicClock> clock;
};

class HostApp {
 public:
  // Takes the first status and, with `autostart`, starts sharing at once.
  HostApp(ShareSettings settings, bool autostart, HostAppParts parts);
  ~HostApp();

  // The tray is built after the first status (and any autostart).
  void set_tray(std::optional<TrayHandle> tray);

  // A frame's work before drawing: poll, running repaint, tray command, quit.
  void update_frame();
  // The running repaint when nothing else asks for a frame: polls the status
  // when due and asks for the next one while sharing runs. True when the
  // status changed, for only then does the window draw a frame.
  bool tick();
  // Before each frame: a close request hides the window unless quitting.
  void intercept_close(bool close_requested);

  void toggle_sharing();
  // The tray's quit (and a stop signal): stop sharing, then close for good.
  void quit();
  void copy_to_clipboard(const std::string& text);

  // The panels' actions.
  void press_hero_button();
  void copy_password_editable();
  void copy_password_locked();
  void regenerate_password();
  void drag_title();

  ShareSettings& settings() { return settings_; }
  const ShareStatus& status() const { return status_; }
  const std::string& message() const { return message_; }
  bool& show_password() { return show_password_; }
  bool quitting() const { return quit_; }

 private:
  void refresh_status();
  // True when the poll brought a status unlike the one held.
  bool poll_when_due();

  // Released in reverse: the backend first, the tray last.
  std::optional<TrayHandle> tray_;
  ShareSettings settings_;
  ShareStatus status_;
  std::string message_;
  MonotonicInstant last_poll_;
  std::unique_ptr<ShareBackend> backend_;
  bool quit_ = false;
  bool show_password_ = false;
  std::shared_ptr<WindowLayer> window_;
  std::shared_ptr<Clipboard> clipboard_;
  std::shared_ptr<MonotonicClock> clock_;
};

}  // namespace corvala
