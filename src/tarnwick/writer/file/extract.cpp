// Addresses from records: field paths in dot notation (numeric segments index lists), flattened depth first,
// each address once, in order of first appearance.
#include "shared.hpp"

namespace file {

namespace {

// Follows `path` one segment at a time: "items.1.url" reads key "items", takes element 1 of that
// list, then reads key "url". Digits index only a list; on a dict they are a plain key. A missing
// key, an index out of range or a value that cannot be entered gives None, so the caller cannot
// tell an absent field from one that holds None.
py::object nested_field(py::handle data, py::handle path_arg) {
  tw::require_exact_dict(data, "data", "dict", tw::Wording::incorrect_type);
  tw::require_exact_text(path_arg, "path", tw::Wording::incorrect_type);
  py::object current = py::reinterpret_borrow<py::object>(data);
  for (py::handle segment : py::reinterpret_borrow<py::str>(path_arg).attr("split")(".")) {
    if (current.is_none()) return py::none();
    if (tw::truth(segment.attr("isdigit")()) && PyList_Check(current.ptr())) {
      py::int_ idx = py::reinterpret_steal<py::int_>(PyNumber_Long(segment.ptr()));  // ValueError: "²"
      if (!idx) throw py::error_already_set();
      const Py_ssize_t size = PyList_GET_SIZE(current.ptr());
      const Py_ssize_t i = PyLong_AsSsize_t(idx.ptr());
      // -1 is also the error value of PyLong_AsSsize_t. The pending OverflowError has to be
      // cleared before None is returned, or it would surface in a later, unrelated Python call.
      if (i == -1 && PyErr_Occurred()) {  // past any list
        PyErr_Clear();
        return py::none();
      }
      if (i < 0 || i >= size) return py::none();
      // The list gives a borrowed reference; the element gets its own before `current` lets go of
      // the list.
      current = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(current.ptr(), i));
    } else if (PyDict_Check(current.ptr())) {
      current = current.attr("get")(segment);
    } else {
      return py::none();
    }
  }
  return current;
}

// Falsy values (None, "", 0, an empty list) are left out, so positions in the output do not match
// the records. A list value is appended whole, not flattened.
py::list single_target(py::handle result, py::handle target_path) {
  tw::require_exact_text(target_path, "target_path", tw::Wording::incorrect_type);
  py::list out;
  auto take = [&](py::handle record) {
    py::object value = nested_field(record, target_path);
    if (tw::truth(value)) out.append(value);
  };
  if (PyList_Check(result.ptr())) {
    for (py::handle record : result) take(record);
  } else {
    take(result);
  }
  return out;
}

// Strings of `item` depth first; lists are entered, everything else is dropped.
void flatten(py::handle item, const std::function<void(py::handle)>& yield) {
  if (PyList_Check(item.ptr())) {
    // Held once per nested list: the depth of this native recursion is set by the data, and a list
    // that contains itself has no bottom.
    tw::RecursionGuard guard;
    py::tuple items(py::reinterpret_borrow<py::object>(item));
    for (py::handle element : items) flatten(element, yield);
  } else if (PyUnicode_Check(item.ptr())) {
    yield(item);
  }
}

// The paths of `target`: one text, or the elements of any iterable.
py::list target_paths(py::handle target) {
  // A text is itself iterable: without this case "a.b" would be taken as the three paths "a", "."
  // and "b".
  if (PyUnicode_Check(target.ptr())) {
    py::list one;
    one.append(target);
    return one;
  }
  py::list paths;
  for (py::handle path : target) paths.append(path);
  return paths;
}

// The set answers whether a text was seen, the list keeps the order: ["a", ["b", "a"], ""] gives
// ["a", "b"].
py::list flatten_and_deduplicate(py::handle urls) {
  tw::require_exact_list(urls, "urls", tw::Wording::incorrect_type);
  py::set seen;
  py::list unique;
  flatten(urls, [&](py::handle url) {
    if (PyUnicode_GET_LENGTH(url.ptr()) == 0 || seen.contains(url)) return;
    seen.add(url);
    unique.append(url);
  });
  return unique;
}

py::list extract_urls(py::object self, py::object result, py::object target) {
  return gather_urls(result, target).urls;
}

}  // namespace

// Goes path by path, and through all records for each path. `urls` and `origins` grow together, so
// equal positions belong together; an address found again under a later path or record keeps its
// first origin. For a single record that is no list the origin is -1.
Gathered gather_urls(py::handle result, py::handle target) {
  // The same walk as _extract_single_target per path, remembering which record each value came from.
  Gathered gathered;
  py::set seen;
  const bool many = PyList_Check(result.ptr());
  for (py::handle path : target_paths(target)) {
    // Checked here too because nested_field is not reached when the record list is empty.
    tw::require_exact_text(path, "target_path", tw::Wording::incorrect_type);
    py::tuple records = many ? py::tuple(py::reinterpret_borrow<py::object>(result)) : py::make_tuple(result);
    for (std::size_t position = 0; position < records.size(); ++position) {
      py::object value = nested_field(records[position], path);
      if (!tw::truth(value)) continue;
      flatten(value, [&](py::handle url) {
        if (PyUnicode_GET_LENGTH(url.ptr()) == 0 || seen.contains(url)) return;
        seen.add(url);
        gathered.urls.append(url);
        gathered.origins.push_back(many ? static_cast<Py_ssize_t>(position) : -1);
      });
    }
  }
  return gathered;
}

void register_extraction(tw::ClassBuilder& cls) {
  cls.def("_extract_urls", &extract_urls, py::arg("result"), py::arg("target"),
          "Every address under `target` (a path or several) in `result`, once each, in order of first appearance.")
      .def(
          "_extract_single_target",
          [](py::object, py::object result, py::object path) { return single_target(result, path); }, py::arg("result"),
          py::arg("target_path"), "The present values at `target_path` of each record.")
      .def(
          "_extract_nested_field",
          [](py::object, py::object data, py::object path) { return nested_field(data, path); }, py::arg("data"),
          py::arg("path"), "The value at the dotted `path` in `data`, or None.")
      .def(
          "_flatten_and_deduplicate", [](py::object, py::object urls) { return flatten_and_deduplicate(urls); },
          py::arg("urls"), "The non-empty strings of `urls`, depth first, each once.");
}

}  // namespace file
