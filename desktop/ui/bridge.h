#pragma once
// The page functions: names, argument shapes and handlers, usable with or
// without a window.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/jsonutil.h"
#include "core/records.h"

namespace heron {

enum class argKind { text, whole, flag };

struct boundFn {
  std::string name;
  std::vector<argKind> args;
  // args may be taken apart: a handler can move a large text out of it.
  std::function<ojson(json& args)> fn;
};

// The registered functions in binding order.
const std::vector<boundFn>& boundFunctions();
const boundFn* findBound(const std::string& name);
// Checks args (a JSON array) against the function's shape, then runs it.
// The error is a short text; the handler never runs on a refusal.
std::expected<ojson, std::string> callBound(const std::string& name, json&& args);
std::expected<ojson, std::string> callBound(const std::string& name, const json& args);
// The same for a table of another page's functions.
std::expected<ojson, std::string> callIn(const std::vector<boundFn>& table, const std::string& name, const json& args);
std::expected<ojson, std::string> callIn(const std::vector<boundFn>& table, const std::string& name, json&& args);

// The hv_state snapshot: copied under the lock; encode it after.
view snapshot();

}  // namespace heron
