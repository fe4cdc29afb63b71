// Database configuration records: what the PostgreSQL writers connect to and store into, plus two
// placeholders that can be built but refuse every operation.
#include "tarnwick/core.hpp"

namespace {

namespace tw = tarnwick;

// "PostgreSQLConfig(host='db', password='***', ...)": the dataclass form, with every field kept out of the
// generated repr (the password) shown as "***".
py::str masked_repr(py::object self) {
  py::list shown;
  for (py::handle field : py::module_::import("dataclasses").attr("fields")(self)) {
    py::str name = field.attr("name");
    py::object value = tw::truth(field.attr("repr")) ? py::repr(self.attr(name)) : py::str("'***'");
    shown.append(name + py::str("=") + value);
  }
  return py::str(self.attr("__class__").attr("__qualname__")) + py::str("(") + py::str(", ").attr("join")(shown) +
         py::str(")");
}

void validate(py::object self) {
  if (!tw::truth(self.attr("host"))) tw::raise_error(PyExc_ValueError, "host is required");
  if (!tw::truth(self.attr("db"))) tw::raise_error(PyExc_ValueError, "db (database name) is required");
  if (!tw::truth(self.attr("table"))) tw::raise_error(PyExc_ValueError, "table is required");
  if (!tw::truth(self.attr("password"))) tw::raise_error(PyExc_ValueError, "password is required");
  py::object port = self.attr("port");
  if (port < py::int_(1) || port > py::int_(65535))
    tw::raise_error(PyExc_ValueError, "port must be between 1 and 65535");
}

void post_init(py::object self) {
  self.attr("validate")();
}

// postgresql://user:password@host:port/db. User, password and database name are percent-encoded, so any
// character in them reads back unchanged; an IPv6 address is bracketed, as URIs write it.
py::str connection_string(py::object self) {
  py::object quote = py::module_::import("urllib.parse").attr("quote");
  auto encoded = [&](const char* field) -> py::str { return quote(self.attr(field), py::arg("safe") = ""); };
  py::str host = py::str(self.attr("host"));
  if (tw::truth(host.attr("__contains__")(":")) && !tw::truth(host.attr("startswith")("[")))
    host = py::str("[") + host + py::str("]");
  return py::str("postgresql://") + encoded("user") + py::str(":") + encoded("password") + py::str("@") + host +
         py::str(":") + py::str(self.attr("port")) + py::str("/") + encoded("db");
}

// A placeholder record: validate() and connection_string raise NotImplementedError with `text`.
void finish_placeholder(py::module_& m, py::object cls, const char* text) {
  std::string message = text;
  auto not_yet = [message](py::object) -> py::object { tw::raise_error(PyExc_NotImplementedError, message); };
  tw::ClassBuilder::adopt(m, cls)
      .def("__repr__", &masked_repr)
      .def("validate", not_yet, "Not available for this database yet: raises NotImplementedError.")
      .def_property_readonly("connection_string", not_yet, "Not available for this database yet.")
      .finish();
}

}  // namespace

PYBIND11_MODULE(tamberly, m) {
  m.doc() = "Database configuration records: the PostgreSQL target of the writers, placeholders for MySQL and SQLite.";
  py::object abc = py::module_::import("abc");

  py::object base =
      tw::ClassBuilder(m, "DatabaseConfig", py::make_tuple(abc.attr("ABC")),
                       "Abstract base of database configuration records: a connection string and a validation.")
          .def_abstract_property("connection_string", "The text by which a client connects to the database.")
          .def_abstract("validate", "Raises ValueError when a required parameter is missing or invalid.")
          .finish();

  using tw::Field;
  py::dict pg_ns;
  // The dataclass machinery must see __post_init__ when it writes __init__, so it goes into the namespace.
  pg_ns["__post_init__"] = py::cpp_function(&post_init, py::name("__post_init__"), py::is_method(base));
  py::object pg = tw::make_record_on(
      m, "PostgreSQLConfig", py::make_tuple(base), pg_ns,
      {Field::required("host", "str"), Field::required("password", "str").hidden(), Field::required("db", "str"),
       Field::required("table", "str"), Field::with_default("port", "int", py::int_(5432)),
       Field::with_default("user", "str", py::str("postgres")),
       Field::with_default("schema", "str", py::str("public"))},
      "A PostgreSQL target: server, credentials, database, and the schema and table stored into.\n\n"
      "Validated once when built (ValueError names the first missing or invalid field); later changes are\n"
      "validated only by calling validate() again. repr and str show the password as '***'.");
  tw::ClassBuilder::adopt(m, pg)
      .def("__repr__", &masked_repr)
      .def("validate", &validate, "Tests host, db, table, password and the port range, in this order.")
      .def_property_readonly("connection_string", &connection_string,
                             "postgresql://user:password@host:port/db, user, password and db percent-encoded.")
      .finish();

  finish_placeholder(
      m,
      tw::make_record_on(
          m, "MySQLConfig", py::make_tuple(base), py::dict(),
          {Field::required("host", "str"), Field::required("password", "str").hidden(), Field::required("db", "str"),
           Field::required("table", "str"), Field::with_default("port", "int", py::int_(3306)),
           Field::with_default("user", "str", py::str("root"))},
          "Placeholder for MySQL support: built from any values, usable for nothing yet."),
      "MySQL support is not implemented yet");
  finish_placeholder(
      m,
      tw::make_record_on(m, "SQLiteConfig", py::make_tuple(base), py::dict(),
                         {Field::required("db_path", "str"), Field::required("table", "str")},
                         "Placeholder for SQLite support: built from any values, usable for nothing yet."),
      "SQLite support is not implemented yet");
}
