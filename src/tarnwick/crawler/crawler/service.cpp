// The strategy registry and the service that fills it and runs a strategy by name.
#include "crawler.hpp"

namespace crawler {

namespace {

constexpr const char* kBuiltinName = "cod_detail";

void registry_init(py::object self) {
  self.attr("_strategies") = py::dict();
}

void registry_register(py::object self, py::object strategy) {
  // Replacing keeps the name's first place: a dict assignment does exactly that.
  self.attr("_strategies")[strategy.attr("name")] = strategy;
}

py::object registry_get(py::object self, py::object name) {
  py::str key = tw::require_text(name, "name");
  py::dict strategies = self.attr("_strategies");
  if (!strategies.contains(key)) tw::raise_error(PyExc_KeyError, "Crawler strategy not found: " + tw::shown(key));
  return strategies[key];
}

py::list registry_list(py::object self) {
  return py::list(self.attr("_strategies"));
}

bool is_registered(const py::object& registry, py::handle name) {
  return registry.attr("list")().contains(name);
}

void service_init(py::object self, py::object ctx, py::object strategy_registry) {
  self.attr("ctx") = ctx;
  py::object registry = strategy_registry.is_none() ? globals.get("CrawlerRegistry")() : strategy_registry;
  self.attr("registry") = registry;
  if (!is_registered(registry, py::str(kBuiltinName))) registry.attr("register")(globals.get("CODDetailCrawler")());
  self.attr("_register_business_strategies")();
}

// One entry of the strategies package's __all__; errors are the caller's to report.
void register_entry(const py::object& registry, const py::module_& package, py::handle entry) {
  py::object strategy_class;
  if (!tw::lookup_attr(package, entry, &strategy_class)) return;
  py::object instance = strategy_class();
  py::object name = py::none();
  tw::lookup_attr(instance, py::str("name"), &name);
  if (!tw::truth(name)) return;
  if (is_registered(registry, name)) {
    globals.log("info", "[CrawlerService] Strategy already registered: " + tw::shown(name));
    return;
  }
  registry.attr("register")(instance);
  globals.log("info",
              "[CrawlerService] Registered business strategy: " + tw::shown(name) + " (" + tw::shown(entry) + ")");
}

void register_business_strategies(py::object self) {
  py::module_ package;
  try {
    const std::string own = tw::shown(globals.module().attr("__name__"));
    package = py::module_::import((own.substr(0, own.rfind('.')) + ".strategies").c_str());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    globals.log("warning", "[CrawlerService] Failed to import strategies package: " + tw::error_text(e.value()));
    return;
  }
  py::object registry = self.attr("registry");
  py::object names = py::list();
  tw::lookup_attr(package, py::str("__all__"), &names);
  for (py::handle entry : names) {
    py::object error;
    if (!tw::try_ordinary([&] { register_entry(registry, package, entry); }, &error))
      globals.log("warning",
                  "[CrawlerService] Failed to register strategy " + tw::shown(entry) + ": " + tw::error_text(error));
  }
}

py::object service_run(py::object self, py::object strategy, py::object task, py::object page_limit,
                       py::object item_limit) {
  tw::require_text(strategy, "strategy");
  py::int_ pages = tw::truncate_to_int(page_limit, "page_limit");
  py::int_ items = tw::truncate_to_int(item_limit, "item_limit");
  py::object chosen = self.attr("registry").attr("get")(strategy);
  globals.log("info", "[CrawlerService] Running strategy: " + tw::shown(strategy));
  return chosen.attr("run")(task, py::arg("page_limit") = pages, py::arg("item_limit") = items,
                            py::arg("ctx") = self.attr("ctx"));
}

}  // namespace

void register_service(py::module_& m) {
  tw::ClassBuilder(m, "CrawlerRegistry", py::tuple(),
                   "Maintain a registry of named strategy implementations with override support.")
      .def_init(&registry_init)
      .def("register", &registry_register, py::arg("strategy"),
           "Store `strategy` under its `name`; a later one of the same name replaces it in place.")
      .def("get", &registry_get, py::arg("name"), "The strategy registered under `name` (KeyError if none).")
      .def("list", &registry_list, "The registered names, in the order they were first registered.")
      .finish();

  tw::ClassBuilder(m, "CrawlerService", py::tuple(),
                   "High-level crawler service that selects and runs strategies via the registry.")
      .def_init(&service_init, py::arg("ctx"), py::arg("strategy_registry") = py::none())
      .def("_register_business_strategies", &register_business_strategies,
           "Register every strategy class listed by the strategies package; a taken name keeps its first.")
      .def("run", &service_run, py::arg("strategy"), py::arg("task"), py::kw_only(), py::arg("page_limit") = 5,
           py::arg("item_limit") = 100, "Run the strategy named `strategy` on `task` and return its result.")
      .finish();
}

}  // namespace crawler
