#include "tarnwick/core.hpp"

namespace tarnwick {

void CleanupChain::record(py::error_already_set& error) {
  if (pending_ && pending_->value().ptr() != error.value().ptr()) {
    PyObject* context = PyException_GetContext(error.value().ptr());  // new reference
    if (context) {
      Py_DECREF(context);
    } else {
      // PyException_SetContext steals the reference.
      PyException_SetContext(error.value().ptr(), pending_->value().inc_ref().ptr());
    }
  }
  pending_ = std::make_unique<py::error_already_set>(error);
}

void CleanupChain::finish() {
  if (!pending_) return;
  py::error_already_set error = *pending_;
  pending_.reset();
  throw error;
}

}  // namespace tarnwick
