// PostgreSQL output: the results writer (PostgreSQLAdapter) and the raw-page cache
// (PostgreSQLCacheAdapter), both on psycopg2, both opening one connection per public call.
#include "shared.hpp"

namespace postgresql {

// Supplies the helpers that the adapters build on: quoting and checking names, wrapping values,
// and opening, rolling back and closing the connection. The functions keep no state of their own;
// the configuration and the open connection live on the Python object passed as `self`, in
// `config` and `_connection`. Driver objects and DatabaseError are looked up through `globals`
// when a function runs, so the module initialiser at the end has to bind them first. An adapter
// goes through init_adapter, then connect, and only then can a cursor be taken.
tw::ModuleGlobals globals;

void raise_database_error(const char* prefix, const py::error_already_set& cause) {
  tw::raise_error(globals.get("DatabaseError"), join_text({py::str(prefix), cause.value()}), cause.value());
}

py::object sql_text(const char* s) {
  return globals.get("sql").attr("SQL")(s);
}

py::object identifier(py::handle name) {
  return globals.get("sql").attr("Identifier")(name);
}

py::object qualified_table(const py::object& config) {
  return sql_text("{}.{}").attr("format")(identifier(config.attr("schema")), identifier(config.attr("table")));
}

namespace {
bool holds_char(py::handle name, Py_UCS4 ch) {
  if (!PyUnicode_Check(name.ptr())) return false;
  // -1 means the character is absent, while -2 means the search itself failed with a Python
  // exception set, so the two must not be merged.
  const Py_ssize_t at = PyUnicode_FindChar(name.ptr(), ch, 0, PyUnicode_GET_LENGTH(name.ptr()), 1);
  if (at == -2) throw py::error_already_set();
  return at >= 0;
}
}  // namespace

// For example, the name a"b% is quoted as "a""b%" and then becomes "a""b%%"; the driver's
// formatting turns the pair back into one percent sign. Names that are not text fall through to
// identifier().
py::object formatted_identifier(py::handle name) {
  if (!holds_char(name, '%')) return identifier(name);
  // The driver's own rendering: wrapped in double quotes, an inner double quote doubled.
  py::str quoted = join_text({py::str("\""), py::str(name).attr("replace")("\"", "\"\""), py::str("\"")});
  // sql.SQL emits its text verbatim, which is why the quoting has to be finished above. Callers
  // insert the result as an argument of format(), so braces in a name are not read as
  // placeholders.
  return globals.get("sql").attr("SQL")(quoted.attr("replace")("%", "%%"));
}

py::object formatted_table(const py::object& config) {
  return sql_text("{}.{}").attr("format")(formatted_identifier(config.attr("schema")),
                                          formatted_identifier(config.attr("table")));
}

void refuse_unusable_name(py::handle name, const char* what) {
  if (!PyUnicode_Check(name.ptr())) return;
  if (holds_char(name, 0))
    tw::raise_error(PyExc_ValueError, std::string("NUL character in ") + what + ": " + tw::shown_repr(name));
  // The limit counts bytes, not characters: 63 ASCII letters pass, but 40 letters of two bytes
  // each make 80 and are refused.
  const std::size_t size = tw::utf8_size(name);
  if (size > kMaxNameBytes)
    tw::raise_error(PyExc_ValueError, std::string("name longer than 63 bytes in ") + what + " (" +
                                          std::to_string(size) + " bytes): " + tw::shown_repr(name));
}

void refuse_unusable_table(const py::object& config) {
  refuse_unusable_name(config.attr("schema"), "schema name");
  refuse_unusable_name(config.attr("table"), "table name");
}

// json.dumps(value, ensure_ascii=False), from one encoder: json.dumps builds a new encoder on every call
// that passes an option, which would cost more than the rest of the adaptation.
ValueAdapter::ValueAdapter()
    : json_(globals.get("Json")),
      dumps_(py::module_::import("json").attr("JSONEncoder")(py::arg("ensure_ascii") = false).attr("encode")) {}

// Text, numbers and None come back as the same object with a new reference. Subclasses of dict,
// list and tuple are wrapped too, and so are empty containers.
py::object ValueAdapter::operator()(py::handle value) const {
  PyObject* v = value.ptr();
  if (!(PyDict_Check(v) || PyList_Check(v) || PyTuple_Check(v))) return py::reinterpret_borrow<py::object>(value);
  // Json(adapted, dumps), positionally: the batch path calls this once per map or list.
  PyObject* args[] = {v, dumps_.ptr()};
  // The call returns a new reference, or null with an exception set; stealing it below avoids a
  // leak.
  PyObject* wrapped = PyObject_Vectorcall(json_.ptr(), args, 2, nullptr);
  if (!wrapped) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(wrapped);
}

void init_adapter(py::object self, py::object config) {
  if (!tw::truth(globals.get("PSYCOPG2_AVAILABLE")))
    tw::raise_error(PyExc_ImportError,
                    "psycopg2 is required for PostgreSQL support. Install it with: pip install psycopg2-binary");
  self.attr("config") = config;
  // close() reads this field, so it must exist even if no connection is ever opened.
  self.attr("_connection") = py::none();
}

void connect(py::object self, const char* error_prefix) {
  tw::handle_ordinary(
      [&] {
        // The configuration is read inside the guarded body, so a missing field is reported with
        // the same prefix as a refused connection.
        py::object config = self.attr("config");
        py::object connection =
            globals.get("psycopg2")
                .attr("connect")(py::arg("host") = config.attr("host"), py::arg("port") = config.attr("port"),
                                 py::arg("database") = config.attr("db"), py::arg("user") = config.attr("user"),
                                 py::arg("password") = config.attr("password"));
        // Stored only once the driver has returned a connection; after a failed attempt the field
        // keeps its earlier value, and close() does nothing if that is None.
        self.attr("_connection") = connection;
        globals.log("debug", "Connected to PostgreSQL at ", config.attr("host"), ":", config.attr("port"));
        return py::object(py::none());
      },
      [&](py::error_already_set& e) -> py::object { raise_database_error(error_prefix, e); });
}

void close(py::object self) {
  py::object connection = self.attr("_connection");
  if (connection.is_none()) return;
  connection.attr("close")();
  self.attr("_connection") = py::none();
  globals.log("debug", "PostgreSQL connection closed");
}

void rollback(const py::object& self) {
  py::object connection = self.attr("_connection");
  // psycopg2 reports 0 for an open connection and nonzero for a closed or broken one. An object
  // without the attribute counts as open.
  if (tw::truth(tw::getattr_or(connection, "closed", py::int_(0)))) return;
  connection.attr("rollback")();
}

void rollback_quietly(const py::object& self) {
  tw::try_ordinary([&] { self.attr("_connection").attr("rollback")(); });
}

bool table_exists(const py::object& self, const py::object& cursor) {
  py::object config = self.attr("config");
  // Schema and table are compared here as string values, so they travel as parameters and need no
  // identifier quoting or percent doubling.
  cursor.attr("execute")(sql_text("SELECT EXISTS (SELECT FROM information_schema.tables "
                                  "WHERE table_schema = %s AND table_name = %s)"),
                         py::make_tuple(config.attr("schema"), config.attr("table")));
  // SELECT EXISTS yields exactly one row, even when nothing matches, so the first field can be
  // read directly.
  return tw::truth(py::tuple(cursor.attr("fetchone")())[0]);
}

namespace {

// psycopg2, its sql module and execute_values, or None for all of them when any is missing.
void bind_driver(py::module_& m) {
  py::object driver = py::none(), sql = py::none(), execute_values = py::none(), json = py::none();
  bool available = true;
  try {
    driver = py::module_::import("psycopg2");
    sql = py::module_::import("psycopg2.sql");
    py::module_ extras = py::module_::import("psycopg2.extras");
    execute_values = extras.attr("execute_values");
    json = extras.attr("Json");
  } catch (py::error_already_set& e) {
    // Only a failed import means the driver is unavailable; any other error, such as a missing
    // `Json` attribute, propagates and stops this module from loading.
    if (!e.matches(PyExc_ImportError)) throw;
    available = false;
    // A later import can fail after earlier names were assigned, so all four are reset to keep
    // them consistent with the flag that init_adapter checks.
    driver = sql = execute_values = json = py::none();
  }
  m.attr("PSYCOPG2_AVAILABLE") = py::bool_(available);
  m.attr("psycopg2") = driver;
  m.attr("sql") = sql;
  m.attr("execute_values") = execute_values;
  m.attr("Json") = json;
}

}  // namespace

}  // namespace postgresql

PYBIND11_MODULE(postgresql, m) {
  m.doc() = "PostgreSQL output: a results table whose columns follow the records, and a raw-page cache.";
  postgresql::globals.bind(m);
  postgresql::bind_driver(m);
  tarnwick::import_names(m, "tarnwick.config", {"PostgreSQLConfig"});
  // These base classes must be in the module before the register calls below, since the results
  // writer reads DatabaseAdapter from it while building its class.
  tarnwick::import_names(m, "tarnwick.writer.adapters.base", {"DatabaseAdapter", "CacheAdapter"});
  tarnwick::bind_module_logger(m);
  tarnwick::ClassBuilder(m, "DatabaseError", py::make_tuple(py::handle(PyExc_Exception)),
                         "Custom exception for database operations.")
      .finish();
  postgresql::register_results_writer(m);
  postgresql::register_cache(m);
}
