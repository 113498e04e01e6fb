#include "ui/page.h"

#include <cstddef>

#include "api/call.h"
#include "core/jsonutil.h"

namespace heron {

extern const unsigned char kDashboardHtml[];
extern const std::size_t kDashboardHtmlSize;

namespace {

// The page reads the backend's address (mascot pictures, the website) from a
// script constant. As a JSON string with <, > and & escaped it can neither end
// the script element nor start markup, whatever HERON_API says.
std::string scriptString(const std::string& s) {
  std::string j = json(s).dump(-1, ' ', false, json::error_handler_t::replace), out;
  for (char c : j) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

}  // namespace

std::string withApiBase(std::string page) {
  const std::string mark = "\"@HERON_API@\"";
  std::string base = apiBase();
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (auto at = page.find(mark); at != std::string::npos) page.replace(at, mark.size(), scriptString(base));
  return page;
}

const std::string* dashboardPage() {
  static const std::string page =
      withApiBase(std::string(reinterpret_cast<const char*>(kDashboardHtml), kDashboardHtmlSize));
  return &page;
}

}  // namespace heron
