/*
 * Formats events and stores them: Mint appends while holding the lock exclusively, and readers get
 * their own copy, which later mints leave unchanged.
 */
#include <mutex>

#include "base/record.h"
#include "token/token.h"

namespace token {

std::string EventText(const Event& event) {
  return base::RecordText()
      .Text("Type", event.Type)
      .Text("From", event.From)
      .Text("To", event.To)
      .Uint("Amount", event.Amount)
      .Done();
}

void Token::emitEvent(Event event) { events.push_back(std::move(event)); }

std::vector<Event> Token::Events() const {
  std::shared_lock lock(mu);
  return events;
}

}  // namespace token
