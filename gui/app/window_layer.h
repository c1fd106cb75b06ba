#pragma once

// The little the window state asks of the toolkit's window and of the system
// clipboard; the toolkit implements both, tests record them.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace corvala {

class WindowLayer {
 public:
  virtual ~WindowLayer() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimise() = 0;
  virtual void cancel_close() = 0;
  virtual void close() = 0;
  // Runs a frame after `delay` at the latest, even without input.
  virtual void repaint_after(std::chrono::milliseconds delay) = 0;
  // Called every frame while the pointer drags the title: the window follows it.
  virtual void drag_with_pointer() = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The error description when the text could not be set.
  virtual std::expected<void, std::string> set_text(std::string_view text) = 0;
};

}  // namespace corvala
