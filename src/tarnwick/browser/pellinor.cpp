// A stand-in for the browser-use session class, built the way the library's session is built (one keyword
// `profile`): its operations drive no browser, they keep a few values and answer fixed results. It offers none
// of the page and context members the agent-session adapter needs.
#include "tarnwick/core.hpp"

namespace {

namespace tw = tarnwick;

// The cookie list of the `cookies` namespace: one per process, replaced whole on every write and copied on every
// read, so a reader sees either the old list or the new one.
py::handle cookie_store;
py::handle session_class;

void init(py::object self, py::object profile) {
  self.attr("profile") = profile;
  self.attr("current_url") = py::str("");
  self.attr("title") = py::str("");
}

void navigate(py::object self, py::object url, py::object wait) {
  tw::require_text(url, "url");
  tw::require_text(wait, "wait");
  self.attr("current_url") = url;
  self.attr("title") = url;
}

py::dict get_state(py::object html, py::object dom) {
  py::dict state;
  state["html"] = tw::truth(html) ? py::object(py::str("<html></html>")) : py::object(py::none());
  state["dom"] = tw::truth(dom) ? py::object(py::dict()) : py::object(py::none());
  return state;
}

// A new list of the elements (py::list(obj) would hand back a list argument itself).
py::list new_list(py::handle elements) {
  PyObject* list = PySequence_List(elements.ptr());
  if (!list) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(list);
}

void set_many(py::object cookies) {
  cookie_store.attr("_data") = cookies.is_none() ? py::list() : new_list(cookies);
}

py::list get_all() {
  return new_list(cookie_store.attr("_data"));
}

// A namespace class nested in `outer`: never instantiated, its functions are static.
tw::ClassBuilder nested(py::module_& m, const py::object& outer, const char* name) {
  tw::ClassBuilder builder(m, name);
  builder.attr("__qualname__", py::str(outer.attr("__qualname__")) + py::str(".") + py::str(name));
  return builder;
}

}  // namespace

PYBIND11_MODULE(pellinor, m) {
  m.doc() = "A placeholder browser-use session (BrowserSession) and its factory make_session.";
  tw::ClassBuilder session(m, "BrowserSession", py::tuple(),
                           "Placeholder session: keeps a few values, drives nothing.");
  const py::object& cls = session.cls();
  session.def_init(&init, py::arg("profile") = py::none())
      .def("start", [](py::object) {})
      .def("close", [](py::object) {})
      .def("navigate", &navigate, py::arg("url"), py::arg("wait") = "networkidle");

  tw::ClassBuilder dom_service = nested(m, cls, "dom_service");
  dom_service.def_static("get_state", &get_state, py::arg("html") = true, py::arg("dom") = true);
  session.attr("dom_service", dom_service.cls());

  tw::ClassBuilder dom_actions = nested(m, cls, "dom_actions");
  dom_actions
      .def_static(
          "click", [](py::object selector) { tw::require_text(selector, "selector"); }, py::arg("selector"))
      .def_static(
          "click_xpath", [](py::object xpath) { tw::require_text(xpath, "xpath"); }, py::arg("xpath"))
      .def_static(
          "type",
          [](py::object selector, py::object text, py::object) {
            tw::require_text(selector, "selector");
            tw::require_text(text, "text");
          },
          py::arg("selector"), py::arg("text"), py::arg("clear") = true)
      .def_static(
          "scroll", [](py::object) {}, py::arg("to") = "end")
      .def_static("select_frame", [](py::object) {}, py::arg("selector_or_index"));
  session.attr("dom_actions", dom_actions.cls());

  tw::ClassBuilder cookies = nested(m, cls, "cookies");
  cookies.attr("_data", py::list())
      .def_static("set_many", &set_many, py::arg("cookies"))
      .def_static("get_all", &get_all);
  cookie_store = cookies.cls();  // the class lives as long as the module
  session.attr("cookies", cookies.cls());

  tw::ClassBuilder runtime = nested(m, cls, "runtime");
  runtime.def_static(
      "evaluate",
      [](py::object script) {
        tw::require_text(script, "script");
        return true;
      },
      py::arg("script"));
  session.attr("runtime", runtime.cls());

  session.def("screenshot", [](py::object, py::object) { return py::bytes(""); }, py::arg("fullpage") = true);
  session_class = session.finish();  // the class lives as long as the module

  m.def(
      "make_session", [](py::object profile) { return session_class(py::arg("profile") = profile); },
      py::arg("profile") = py::none(), "A new BrowserSession built with the keyword `profile`.");
}
