#pragma once
// The mascot's chat and the monthly credit balance; the backend answers.
#include <string>

namespace heron {

inline constexpr size_t kChatKeep = 40;

// Adds the message, sends the recent conversation and adds the answer or the
// failure. Dropped without a trace while an answer is awaited.
void chatSend(const std::string& message);
// Empties the conversation; an answer in flight still lands, as the first entry.
void chatClear();
// Replaces the balance with the backend's; a failure changes nothing.
void loadCredits();

}  // namespace heron
