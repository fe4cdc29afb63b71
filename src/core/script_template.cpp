#include "tarnwick/core.hpp"

#include <stdexcept>
#include <vector>

namespace tarnwick {

std::string fill_script(const char* script_template, std::initializer_list<ScriptSlot> slots) {
  // One pass over the template: text that a slot brings in (often page-derived) is never searched for
  // further tokens, so a value holding a token cannot pull another slot's text into its literal.
  const std::string text(script_template);
  std::vector<bool> used(slots.size(), false);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t k = 0;
    bool replaced = false;
    for (const ScriptSlot& slot : slots) {
      const std::size_t n = std::char_traits<char>::length(slot.token);
      if (n > 0 && text.compare(i, n, slot.token) == 0) {
        out += slot.text;
        i += n;
        used[k] = replaced = true;
        break;
      }
      ++k;
    }
    if (!replaced) out += text[i++];
  }
  std::size_t k = 0;
  for (const ScriptSlot& slot : slots) {
    if (!used[k++]) throw std::runtime_error(std::string("page-script template has no slot ") + slot.token);
  }
  return out;
}

}  // namespace tarnwick
