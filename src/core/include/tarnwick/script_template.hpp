// Page-script templates: a `.js` file holds placeholder tokens (for example "/*__ITEMS__*/[]", which keeps
// the file valid JavaScript) that the caller replaces with generated text, usually json_literal output.
#pragma once

#include <initializer_list>
#include <string>

namespace tarnwick {

struct ScriptSlot {
  const char* token;  // the placeholder exactly as it stands in the template
  std::string text;   // what replaces every occurrence of it
};

// The template with every slot filled, in one pass (text filled in is not searched for tokens again). A token missing
// from the template is a programming error and raises RuntimeError, so a template and its caller cannot drift apart
// silently.
std::string fill_script(const char* script_template, std::initializer_list<ScriptSlot> slots);

}  // namespace tarnwick
