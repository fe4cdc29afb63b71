// The crawl service: the strategy contract and its records, the strategy registry, the service that runs
// a strategy by name, and the built-in LLM-planned list strategy "cod_detail".
#include "crawler.hpp"

namespace crawler {

// Assembles the Python extension module: it defines the records and the strategy contract, brings
// in outside types under module names, and calls the registration functions of the sibling
// sources. This one object links those parts at run time. It is bound to the module during
// initialisation, and strategy code then looks up names such as CrawlerResult or ExecContext
// through it when it needs them. Initialisation order therefore matters, as later registrations
// build on names set earlier.
tw::ModuleGlobals globals;

}  // namespace crawler

namespace {

using namespace crawler;

// Anything that is not a coroutine object comes back untouched, so callers can pass plain values
// and coroutines alike.
py::object await_if_coroutine(py::object v) {
  if (!py::module_::import("inspect").attr("iscoroutine")(v).cast<bool>()) return v;
  // A fresh loop per call, closed afterwards; the thread's own loop is left alone.
  return py::module_::import("tarnwick.actions.executor").attr("_run_coroutine")(v);
}

// An integer takes any number and truncates it.
void check_limits(py::object page_limit, py::object item_limit) {
  // The converted numbers are dropped; the calls are there for the errors they raise on unusable
  // input.
  tw::truncate_to_int(page_limit, "page_limit");
  tw::truncate_to_int(item_limit, "item_limit");
}

// The contract's own body checks the limits and returns None; a concrete strategy overrides it
// with the crawl.
py::object contract_run(py::object self, py::object task, py::object page_limit, py::object item_limit,
                        py::object ctx) {
  check_limits(page_limit, item_limit);
  return py::none();
}

void register_contract(py::module_& m) {
  using tw::Field;
  // The built-in types serve as factories, so each record gets its own list or dict instead of
  // sharing one default.
  py::object list_type = py::reinterpret_borrow<py::object>((PyObject*)&PyList_Type);
  py::object dict_type = py::reinterpret_borrow<py::object>((PyObject*)&PyDict_Type);
  tw::make_record(m, "CrawlerResult",
                  {Field::required("first", "dict[str, Any]"), Field::with_factory("pages", "list[dict]", list_type),
                   Field::with_default("plan", "dict | None", py::none()),
                   Field::with_default("report", "list[dict] | None", py::none()),
                   Field::with_factory("extras", "dict[str, Any]", dict_type)},
                  "Normalized output for every strategy so downstream layers can process uniformly.");
  tw::make_record(
      m, "CrawlerContext",
      {Field::required("fetcher", "Wendle"), Field::required("navigator", "BrowserNavigator"),
       Field::required("registry", "ActionRegistry"), Field::required("executor", "ActionExecutor"),
       Field::with_default("orchestrator", "Any", py::none()), Field::with_default("user_archive", "Any", py::none()),
       Field::with_default("kestrum", "Any", py::none()),
       Field::with_default("force_plan_refresh", "bool", py::bool_(false)),
       Field::with_default("use_llm_planner", "bool", py::bool_(true))},
      "Shared dependencies required by strategies.");

  tw::ClassBuilder contract =
      tw::protocol_builder(m, "CrawlerStrategy", {{"name", "str"}}, "Contract every crawler strategy must implement.");
  contract.def("run", &contract_run, py::arg("task"), py::kw_only(), py::arg("page_limit"), py::arg("item_limit"),
               py::arg("ctx"), "Run one crawl and return a CrawlerResult.");
  // Comes last, once `run` is on the builder, so that the finished protocol includes it.
  tw::finish_runtime_protocol(contract);

  m.def("_await_if_coroutine", &await_if_coroutine, py::arg("v"),
        "Execute coroutine synchronously; otherwise return the value as-is.");
}

// The outside types the contract names; a build without one of the native ones still loads.
void import_outside_types(py::module_& m) {
  // These attributes are more than re-exports: the strategy finds ExecContext by name through the
  // module globals.
  m.attr("asyncio") = py::module_::import("asyncio");
  m.attr("json") = py::module_::import("json");
  m.attr("CrawlTask") = py::module_::import("tarnwick.types").attr("CrawlTask");
  m.attr("ExecContext") = py::module_::import("tarnwick.actions.base").attr("ExecContext");
  m.attr("ActionExecutor") = py::module_::import("tarnwick.actions.executor").attr("ActionExecutor");
  m.attr("ActionRegistry") = py::module_::import("tarnwick.actions.registry").attr("ActionRegistry");
  const std::pair<const char*, const char*> natives[] = {{"tarnwick.browser.navigator", "BrowserNavigator"},
                                                         {"tarnwick.crawler.wendle", "Wendle"}};
  for (const auto& native : natives) {
    py::object type = py::none();
    try {
      type = py::module_::import(native.first).attr(native.second);
    } catch (py::error_already_set& e) {
      // A failed import leaves the name as None. Other errors pass through, including the
      // AttributeError raised when the module loads but lacks the type.
      if (!e.matches(PyExc_ImportError)) throw;
    }
    m.attr(native.second) = type;
  }
}

}  // namespace

PYBIND11_MODULE(crawler, m) {
  m.doc() = "The crawl service: strategy contract, registry, service and the cod_detail strategy.";
  // Binding comes first so that name lookups have a module behind them. The contract must be
  // registered before cod_detail, whose class takes CrawlerStrategy from the module as its base.
  globals.bind(m);
  import_outside_types(m);
  tw::bind_module_logger(m);
  register_contract(m);
  register_cod_detail(m);
  register_rounds(m);
  register_service(m);
}
