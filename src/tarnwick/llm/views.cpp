// Plans as lists of named operator steps, and reading a plan that a model wrote as free text.
#include "tarnwick/core.hpp"

namespace {

namespace tw = tarnwick;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

template <typename C>
std::size_t find_fence(const C* s, std::size_t n, std::size_t from) {
  for (std::size_t i = from; i + 3 <= n; ++i)
    if (s[i] == '`' && s[i + 1] == '`' && s[i + 2] == '`') return i;
  return kNone;
}

template <typename C>
bool label_at(const C* s, std::size_t n, std::size_t i) {
  return i + 4 <= n && s[i] == 'j' && s[i + 1] == 's' && s[i + 2] == 'o' && s[i + 3] == 'n';
}

// The body of the first fenced block, as the search for ```(?:json)?\s*([\s\S]+?)``` finds it; the
// optional label and the white space give characters back exactly as that pattern backtracks.
template <typename C>
bool fence_body(const C* s, std::size_t n, std::size_t& body_begin, std::size_t& body_end) {
  for (std::size_t open = find_fence(s, n, 0); open != kNone; open = find_fence(s, n, open + 1)) {
    const std::size_t after = open + 3;
    // No closing mark after the shortest possible body: no later opening can close either.
    if (find_fence(s, n, after + 1) == kNone) return false;
    for (int with_label = label_at(s, n, after) ? 1 : 0; with_label >= 0; --with_label) {
      const std::size_t start = after + (with_label ? 4 : 0);
      std::size_t ws_end = start;
      while (ws_end < n && tw::is_py_space(s[ws_end])) ++ws_end;
      // The greedy white-space run first; giving back its last character only helps when a closing
      // mark stands right after the run.
      std::size_t close = find_fence(s, n, ws_end + 1);
      if (close != kNone) {
        body_begin = ws_end;
        body_end = close;
        return true;
      }
      if (ws_end > start && find_fence(s, n, ws_end) == ws_end) {
        body_begin = ws_end - 1;
        body_end = ws_end;
        return true;
      }
    }
  }
  return false;
}

py::str strip_code_fence(py::object text) {
  py::str s = tw::require_text(text, "text");
  std::size_t begin = 0, end = 0;
  const bool found =
      tw::visit_text(s, [&](const auto* data, std::size_t n) { return fence_body(data, n, begin, end); });
  return found ? tw::substring(s, begin, end) : s;
}

py::str extract_json_blob(py::object text) {
  py::str trimmed = tw::strip(strip_code_fence(std::move(text)));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(trimmed.ptr());
  const Py_ssize_t first = PyUnicode_FindChar(trimmed.ptr(), '{', 0, n, 1);
  const Py_ssize_t last = PyUnicode_FindChar(trimmed.ptr(), '}', 0, n, -1);
  if (first == -2 || last == -2) throw py::error_already_set();
  if (first >= 0 && last > first)
    return tw::substring(trimmed, static_cast<std::size_t>(first), static_cast<std::size_t>(last) + 1);
  return trimmed;
}

py::object parse_plan(py::module_ m, py::object text) {
  py::str raw = extract_json_blob(std::move(text));
  py::object data = py::module_::import("json").attr("loads")(raw);
  // Lookups go through the decoded value's own methods, so a top level that is not an object fails
  // with its AttributeError and steps that are not objects with their TypeError.
  py::object steps_value = data.attr("get")("steps", py::list());
  py::object plan_step = m.attr("PlanStep");
  py::list steps;
  for (py::handle step : steps_value) {
    py::object name = step[py::str("name")];
    py::object params = step.contains("params") ? py::object(step[py::str("params")]) : py::object(py::dict());
    steps.append(plan_step(name, params));
  }
  py::object child_key = data.attr("get")("child_key", "child_pages");
  return m.attr("Plan")(steps, child_key);
}

py::list plan_to_steps_dict(py::object plan) {
  py::list out;
  for (py::handle step : plan.attr("steps")) {
    py::dict record;
    record["name"] = step.attr("name");
    record["params"] = step.attr("params");
    out.append(record);
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(views, m) {
  m.doc() = "Plan-step records and plan parsing.";
  using tw::Field;
  py::object dict_type = py::reinterpret_borrow<py::object>((PyObject*)&PyDict_Type);
  tw::make_record(m, "PlanStep",
                  {Field::required("name", "str"), Field::with_factory("params", "dict[str, Any]", dict_type)},
                  "One step of a plan: the operator or action name and its parameters.");
  tw::make_record(
      m, "Plan",
      {Field::required("steps", "list[PlanStep]"), Field::with_default("child_key", "str", py::str("child_pages"))},
      "A plan: its steps in order, and the scratchpad key where visited pages are left.");

  m.def("plan_to_steps_dict", &plan_to_steps_dict, py::arg("plan"),
        "Executor step records {\"name\", \"params\"} for the plan's steps; each params map is the step's own.");
  m.def("_strip_code_fence", &strip_code_fence, py::arg("text"),
        "The body of the first fenced code block, or the text unchanged.");
  m.def("_extract_json_blob", &extract_json_blob, py::arg("text"),
        "The stretch from the first \"{\" to the last \"}\" of the unfenced, trimmed text, else that text.");
  m.def(
      "parse_plan", [m](py::object text) { return parse_plan(m, std::move(text)); }, py::arg("text"),
      "Read a model's answer into a Plan. Nothing is repaired: the first problem raises.");
}
