// Input injection through XTest on the display named by DISPLAY, with a
// connection of its own opened at the first batch (and again after a lost
// server). The injector carries out each request; its parts are the
// connection and the bounds on its waits (xtest_connection), pointer and
// scan-code keys (xtest_pointer_keys), text (xtest_text_typer), the spare
// keycodes it types through (spare_keycodes) and the waits that let the
// receiving client take in each keymap change (keymap_settling, window_pings).

#include <X11/Xlib.h>

#include <cstdint>
#include <mutex>
#include <utility>

#include "platform/input_injector.h"
#include "platform/keymap_settling.h"
#include "platform/spare_keycodes.h"
#include "platform/x11_support.h"
#include "platform/xtest_connection.h"
#include "platform/xtest_pointer_keys.h"
#include "platform/xtest_text_typer.h"

namespace corvala {
namespace {

class XTestInputInjector : public InputInjector {
 public:
  XTestInputInjector() { x11::prepare_xlib(); }
  // Gives back the keycodes without waiting on a server that does not answer
  // (another client holding it grabbed): the requests reach it when it lets go.
  ~XTestInputInjector() override {
    std::lock_guard lock(mutex_);
    connection_.allow_waits();  // the waits of closing are short
    if (!connection_.display() || connection_.lost()) return;
    // Never clear a keycode that a new layout has given a key.
    if (connection_.sync_within(xtest::CLOSING_WAIT)) {
      connection_.take_events();
      keycodes_.rescan_if_changed();
    }
    settling_.stop_following(connection_.display());
    keycodes_.restore();
  }

  void prepare(std::span<const InputRecord> records) override {
    if (!xtest::XTestTextTyper::types_text(records)) return;
    std::lock_guard lock(mutex_);
    refused_text_ = false;
    keycodes_.clear_stall();
    if (connection_.interrupted() || !ensure_connection()) return;
    if (!catch_up_with_keymap()) {
      refused_text_ = !connection_.interrupted();  // its batches are refused without waiting again
      return;
    }
    settling_.new_text();
    settling_.ensure_following();
    typer_.plan(records);
    announced_left_ = records.size();
  }

  std::uint32_t send_input(std::span<const InputRecord> batch) override {
    std::lock_guard lock(mutex_);
    if (!ensure_connection()) return 0;
    // Only text depends on the keymap. Everything else goes out without a
    // round trip, so that releasing held input never waits on the server.
    if (xtest::XTestTextTyper::types_text(batch) && !connection_.interrupted()) {
      keycodes_.clear_stall();
      if (std::exchange(refused_text_, false) || !catch_up_with_keymap()) {
        announced_left_ = 0;
        return 0;
      }
      settling_.ensure_following();
    }
    if (announced_left_ >= batch.size()) {
      announced_left_ -= batch.size();
    } else {
      if (!connection_.interrupted()) typer_.plan(batch);  // not announced: the batch is all that is known ahead
      announced_left_ = 0;
    }
    typer_.new_batch();
    // Writes wait while the server reads nothing: a stop breaks them too.
    return connection_.round_trip([&]() -> std::uint32_t {
      std::uint32_t injected = 0;
      for (const auto& record : batch) {
        if (!connection_.flush_while_stopping()) return 0;
        const bool text = record.type == InputType::Keyboard && (record.keyboard.flags & KEY_FLAG_UNICODE) != 0;
        // Once stopped, no further character is typed; releases still go out.
        if (text && (record.keyboard.flags & KEY_FLAG_UP) == 0 && connection_.interrupted()) break;
        if (!text) typer_.restore_caps_lock();
        const bool ok = record.type == InputType::Mouse ? pointer_keys_.inject_mouse(record.mouse)
                        : text ? typer_.inject_unit(record.keyboard.scan, (record.keyboard.flags & KEY_FLAG_UP) != 0)
                               : pointer_keys_.inject_key(record.keyboard);
        if (!ok || connection_.lost()) break;
        ++injected;
      }
      typer_.restore_caps_lock();
      if (!connection_.flush_while_stopping()) return 0;
      XFlush(connection_.display());
      if (connection_.lost()) return 0;
      return injected;
    });
  }

  void interrupt() override {
    connection_.stop_waits();
    settling_.cancel();
    connection_.break_held_round_trips();
  }

  void resume() override {
    connection_.allow_waits();
    settling_.allow();
    connection_.clear_interrupt();
  }

 private:
  bool ensure_connection() {
    if (connection_.display() && !connection_.lost()) return true;
    settling_.stop_following(connection_.display() && !connection_.lost() ? connection_.display() : nullptr);
    connection_.close();
    reset_state();
    return connection_.open();
  }

  void reset_state() {
    pointer_keys_.reset();
    typer_.reset();
    announced_left_ = 0;
    keycodes_.reset();
    settling_.reset();
    refused_text_ = false;
  }

  // The keyboard mapping changes with our own remapping of spare keycodes, and
  // when anyone loads a layout, which may give those keycodes other keys or
  // none. The round trip makes sure a change made before this batch is seen.
  // False when the server does not answer in time (another client holds it
  // grabbed): text is refused then rather than waiting for good.
  bool catch_up_with_keymap() {
    if (!connection_.sync_within(xtest::KEYMAP_WAIT)) return false;
    connection_.take_events();
    keycodes_.rescan_if_changed();
    return true;
  }

  std::mutex mutex_;  // one request at a time; interrupt() and resume() go without it
  // Declared in the order they are made: each part refers to the ones above
  // it, and the settling's recording stops before the connection closes.
  xtest::XTestConnection connection_;
  xtest::KeymapSettling settling_{connection_};
  xtest::SpareKeycodes keycodes_{connection_, settling_};
  xtest::XTestTextTyper typer_{connection_, keycodes_};
  xtest::XTestPointerKeys pointer_keys_{connection_};
  std::size_t announced_left_ = 0;  // records announced by prepare() and not sent yet
  bool refused_text_ = false;       // prepare() found the server not answering
};

}  // namespace

std::shared_ptr<InputInjector> create_xtest_input_injector() { return std::make_shared<XTestInputInjector>(); }

}  // namespace corvala
