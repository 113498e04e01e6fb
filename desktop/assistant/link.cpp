#include "assistant/link.h"

#include <memory>

#include "api/call.h"
#include "core/state.h"

namespace heron {

void checkLink(const std::string& url) {
  auto& a = A();
  {
    std::lock_guard l(a.mu);
    a.st.Link = std::make_shared<const ojson>(ojson{{"running", true}, {"url", url}});
  }
  json out;
  Error e = call("POST", "/api/pebble/link", json{{"url", url}}, &out);
  ojson link;
  if (e) {
    link = ojson{{"url", url}, {"error", e.text()}};
  } else if (!out.is_object()) {
    // A reply that is no object (null included) has nothing to show: it ends
    // as a finished failure, still naming the link, so the page never waits.
    link = ojson{{"url", url}, {"error", "the link check gave no answer"}, {"url0", url}};
  } else {
    link = ojson(out);
    link["url0"] = url;
  }
  std::lock_guard l(a.mu);
  a.st.Link = std::make_shared<const ojson>(std::move(link));
  if (!e && out.is_object())
    if (auto c = out.find("credits"); c != out.end() && c->is_object())
      a.st.Credits = std::make_shared<const ojson>(ojson(*c));
}

}  // namespace heron
