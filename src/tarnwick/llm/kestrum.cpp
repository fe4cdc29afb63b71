// The per-site plan cache: one JSON file per host (and port) under a root folder.
#include "tarnwick/core.hpp"

namespace {

namespace tw = tarnwick;

tw::ModuleGlobals globals;

void warn(const char* what, py::handle path, const py::object& error) {
  globals.log("warning", "[PlanConfigCache] Failed to " + std::string(what) + " cache " + tw::shown(path) + ": " +
                             tw::error_text(error));
}

// Path.exists() reports a path without a file-system form (a lone surrogate) as missing; such a key fails
// here instead, with the UnicodeEncodeError that a save of it meets.
void ensure_nameable(const py::object& path) {
  py::module_::import("os").attr("fsencode")(path);
}

void init(py::object self, py::object root) {
  // Resolved before anything is created, so "link/../x" means the folder the file system means.
  py::object folder =
      py::module_::import("pathlib").attr("Path")(py::module_::import("os").attr("fspath")(root)).attr("resolve")();
  folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  self.attr("root") = folder;
}

py::str key_from_url(py::object url) {
  py::str text = tw::require_text(url, "url");
  py::object parts = py::module_::import("urllib.parse").attr("urlsplit")(text);
  // The authority without its user information.
  py::str host = py::tuple(parts.attr("netloc").attr("rpartition")("@"))[2];
  py::str key = PyUnicode_GET_LENGTH(host.ptr()) ? host : py::str(parts.attr("path"));
  key = key.attr("strip")().attr("lower")();
  // No separator may survive: the file always lies directly in the root folder.
  for (const char* sep : {":", "/", "\\"}) key = key.attr("replace")(sep, "_");
  return PyUnicode_GET_LENGTH(key.ptr()) ? key : py::str("unknown");
}

py::object path_for(py::object self, py::object url) {
  return self.attr("root").attr("__truediv__")(key_from_url(std::move(url)).attr("__add__")(".json"));
}

py::object load(py::object self, py::object url) {
  py::object path = path_for(self, std::move(url));
  py::object data, plan, error;
  bool present = false;
  // A key that the file system cannot name (too long, or text without a file-name form) fails the test
  // for the file: a warning and a miss, as every other failed read.
  if (!tw::try_ordinary(
          [&] {
            ensure_nameable(path);
            present = tw::truth(path.attr("exists")());
            if (present)
              data = py::module_::import("json").attr("loads")(path.attr("read_text")(py::arg("encoding") = "utf-8"));
          },
          &error)) {
    warn("read", path, error);
    return py::none();
  }
  if (!present) return py::none();
  if (!tw::try_ordinary(
          [&] { plan = py::module_::import("tarnwick.llm.orchestrator").attr("PlanConfig").attr("from_dict")(data); },
          &error)) {
    warn("deserialize", path, error);
    return py::none();
  }
  return plan;
}

void save(py::object self, py::object url, py::object plan_config) {
  py::object path = path_for(self, std::move(url));
  py::object error;
  // The whole text is made first, so a plan that cannot be written leaves the stored one in place.
  if (!tw::try_ordinary([&] { tw::replace_file_text(path, tw::json_text(plan_config.attr("to_dict")(), 2)); }, &error))
    warn("persist", path, error);
}

void remove_entry(py::object self, py::object url) {
  py::object path = path_for(self, std::move(url));
  py::object error;
  if (!tw::try_ordinary(
          [&] {
            ensure_nameable(path);
            if (tw::truth(path.attr("exists")())) path.attr("unlink")();
          },
          &error))
    warn("remove", path, error);
}

py::object touch(py::object self, py::object url) {
  py::object path = path_for(self, std::move(url));
  path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  return path;
}

}  // namespace

PYBIND11_MODULE(kestrum, m) {
  m.doc() = "Crawl plans kept on disk, one JSON file per site.";
  globals.bind(m);
  tw::bind_module_logger(m);
  tw::ClassBuilder(m, "PlanConfigCache", py::tuple(),
                   "Crawl plans on disk, one file per site (host and port) under `root`.\n\n"
                   "Nothing is held in memory and nothing is locked; failures to read, write or delete are\n"
                   "logged as warnings and a failed read counts as a miss.")
      .def_init(&init, py::arg("root"))
      .def_static("_key_from_url", &key_from_url, py::arg("url"),
                  "The site key of `url`: its host and port (else its path), lower-cased, separators as \"_\".")
      .def("_path_for", &path_for, py::arg("url"), "root / (key + \".json\"); touches nothing.")
      .def("load", &load, py::arg("url"), "The cached PlanConfig of the site of `url`, or None.")
      .def("save", &save, py::arg("url"), py::arg("plan_config"),
           "Store `plan_config.to_dict()` as the site's file, replacing it whole.")
      .def("remove", &remove_entry, py::arg("url"), "Delete the site's file when there is one.")
      .def("touch", &touch, py::arg("url"), "Create the folder of the site's file and return its path.")
      .finish();
}
