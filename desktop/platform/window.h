#pragma once
// The window host: a top-level window showing one web page, with named
// functions bound into the page. Calls from the page return promises; their
// arguments arrive as a JSON array and their results leave as JSON text.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace heron {

struct windowOptions {
  std::string title;
  int width = 800;   // client area, pixels
  int height = 600;
  bool centred = true;
  int icon = 1;       // the executable's icon resource; 0 for none
  bool devTools = false;
  bool focusOnActivate = true;  // moves keyboard focus into the page when activated
};

class windowHost {
 public:
  // A handler gets the JSON text of the argument array and answers the JSON
  // text of the result, or an error text that rejects the page's promise.
  using handler = std::function<std::expected<std::string, std::string>(const std::string& argsJson)>;

  // Creates the window on the calling thread, which must then run the loop.
  // Fails when there is no display or no web engine.
  static std::expected<std::unique_ptr<windowHost>, Error> create(const windowOptions& o);
  virtual ~windowHost() = default;

  // The platform's window handle (HWND, GtkWindow*).
  virtual void* native() = 0;
  // A lower bound for the user's resizing; the frame stays resizable.
  virtual void setMinSize(int width, int height) = 0;
  // The client size, also the size a maximised window returns to.
  virtual void setSize(int width, int height) = 0;
  virtual void showMaximised() = 0;
  virtual void show() = 0;
  // Binds name into the page's global scope for every document loaded after.
  virtual void bind(const std::string& name, handler fn) = 0;
  virtual void loadHTML(const std::string& html) = 0;
  // Runs the message loop until quit() or the window closes.
  virtual void run() = 0;
  // Runs fn on the window's thread; callable from any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Ends run(); callable from any thread.
  virtual void quit() = 0;
};

}  // namespace heron
