#include "gui/app/host_app.h"

#include <utility>

#include "gui/app/panels.h"

namespace corvala {

HostApp::HostApp(ShareSettings settings, bool autostart, HostAppParts parts)
    : settings_(std::move(settings)),
      backend_(std::move(parts.backend)),
      window_(std::move(parts.window)),
      clipboard_(std::move(parts.clipboard)),
      clock_(std::move(parts.clock)) {
  status_ = backend_->share_status();
  last_poll_ = clock_->now();
  if (!autostart || status_.running) return;
  if (settings_.password.empty()) {
    auto password = backend_->new_password();
    if (!password) {
      message_ = std::string(text::AUTOSTART_PASSWORD_FAILED) + password.error() + ")";
      return;
    }
    settings_.password = std::move(*password);
  }
  if (auto started = backend_->start_sharing(settings_.copy()); !started) {
    message_ = std::string(text::AUTOSTART_FAILED) + started.error();
    return;
  }
  status_ = backend_->share_status();
  message_ = std::string(text::AUTOSTART_DONE);
}

HostApp::~HostApp() = default;

void HostApp::set_tray(std::optional<TrayHandle> tray) { tray_ = std::move(tray); }

bool HostApp::poll_when_due() {
  if (clock_->now() - last_poll_ < STATUS_POLL_INTERVAL) return false;
  ShareStatus fresh = backend_->share_status();
  last_poll_ = clock_->now();
  if (fresh == status_) return false;
  status_ = std::move(fresh);
  return true;
}

bool HostApp::tick() {
  const bool changed = poll_when_due();
  if (status_.running) window_->repaint_after(RUNNING_REPAINT_INTERVAL);
  return changed;
}

void HostApp::update_frame() {
  poll_when_due();
  if (status_.running) window_->repaint_after(RUNNING_REPAINT_INTERVAL);
  if (tray_) {
    if (const auto command = take_tray_command(tray_->commands)) {
      switch (*command) {
        case TrayCommand::Show: window_->show(); break;
        case TrayCommand::ToggleSharing: toggle_sharing(); break;
        case TrayCommand::CopyAddress:
          if (status_.local_url) copy_to_clipboard(*status_.local_url);
          break;
        case TrayCommand::Quit: quit(); break;
      }
    }
  }
  if (quit_) window_->close();
}

void HostApp::intercept_close(bool close_requested) {
  if (!close_requested || quit_) return;
  window_->cancel_close();
  // Without a tray icon on a panel (none built, or the panel is gone for now)
  // nothing could bring a hidden window back, while sharing would go on
  // unseen: minimise instead.
  if (tray_ && tray_->icon_shown()) {
    window_->hide();
  } else {
    window_->minimise();
  }
}

void HostApp::quit() {
  backend_->stop_sharing();
  quit_ = true;
}

void HostApp::refresh_status() { status_ = backend_->share_status(); }

void HostApp::toggle_sharing() {
  if (status_.running) {
    backend_->stop_sharing();
    message_ = std::string(text::SHARING_STOPPED);
  } else {
    auto copy = settings_.copy();
    if (copy.password.empty()) {
      auto password = backend_->new_password();
      if (!password) {
        message_ = std::string(text::PASSWORD_FAILED) + password.error();
        return;
      }
      settings_.password = SecretString::copy_of(password->view());
      copy.password = std::move(*password);
    }
    if (auto started = backend_->start_sharing(std::move(copy)); !started) {
      message_ = std::string(text::START_FAILED) + started.error();
    } else {
      message_ = std::string(text::SHARING_STARTED);
    }
  }
  refresh_status();
}

void HostApp::copy_to_clipboard(const std::string& value) {
  if (auto copied = clipboard_->set_text(value); copied) {
    message_ = std::string(text::COPIED) + value;
  } else {
    message_ = std::string(text::COPY_FAILED) + copied.error();
  }
}

void HostApp::press_hero_button() {
  if (!status_.running) {
    toggle_sharing();
    return;
  }
  // The window's stop button leaves the message line as it was.
  backend_->stop_sharing();
  refresh_status();
}

void HostApp::copy_password_editable() {
  if (settings_.password.empty()) return;
  copy_password_locked();
}

// The read-only view reports a failed copy as the editable one does.
void HostApp::copy_password_locked() {
  message_ = std::string(clipboard_->set_text(settings_.password.view()) ? text::PASSWORD_COPIED
                                                                          : text::PASSWORD_COPY_FAILED);
}

void HostApp::regenerate_password() {
  auto password = backend_->new_password();
  if (!password) {
    message_ = std::string(text::REGENERATE_FAILED) + password.error();
    return;
  }
  settings_.password = std::move(*password);
  message_ = std::string(text::PASSWORD_REGENERATED);
}

void HostApp::drag_title() { window_->drag_with_pointer(); }

}  // namespace corvala
