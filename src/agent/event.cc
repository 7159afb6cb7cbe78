/*
 * Turns an Event into ordered JSON with the type first, leaving out an empty message, and
 * re-parsing non-empty data from its dump.
 */
#include "agent/event.h"

namespace tavrune::agent {

core::OrderedJson Event::ToJson() const {
  core::OrderedJson j;
  j["type"] = Type;
  if (!Message.empty()) j["message"] = Message;
  if (!Data.is_null() && !Data.empty()) j["data"] = core::OrderedJson::parse(core::Dump(Data));
  return j;
}

}  // namespace tavrune::agent
