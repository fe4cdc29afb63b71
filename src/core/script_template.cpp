#include "tarnwick/core.hpp"

#include <stdexcept>

namespace tarnwick {

std::string fill_script(const char* script_template, std::initializer_list<ScriptSlot> slots) {
  std::string out(script_template);
  for (const ScriptSlot& slot : slots) {
    const std::string token(slot.token);
    std::size_t at = out.find(token);
    if (at == std::string::npos) throw std::runtime_error("page-script template has no slot " + token);
    while (at != std::string::npos) {
      out.replace(at, token.size(), slot.text);
      at = out.find(token, at + slot.text.size());
    }
  }
  return out;
}

}  // namespace tarnwick
