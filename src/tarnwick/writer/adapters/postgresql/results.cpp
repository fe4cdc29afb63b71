// PostgreSQLAdapter: write() stores a list of records in one table whose columns follow the records' keys.
// Order of a write: connect, drop repeats inside the batch, align the table to the batch's keys (committed on
// its own), drop records already stored, insert the rest in one transaction.
#include <climits>

#include "shared.hpp"

namespace postgresql {

namespace {

// The key fields of a de-duplication: the first record's keys for None, one name for text, else the value
// itself (an iterable of names).
py::object key_fields(const py::list& data, py::handle drop_dup_on) {
  if (drop_dup_on.is_none()) {
    if (data.empty()) {
      tw::raise_error(PyExc_IndexError, "list index out of range");
    }
    return py::list(data[0].attr("keys")());
  }
  if (PyUnicode_Check(drop_dup_on.ptr())) {
    py::list one;
    one.append(drop_dup_on);
    return std::move(one);
  }
  return py::reinterpret_borrow<py::object>(drop_dup_on);
}

// Marks a key part that stands for a list or map, so its JSON text never equals a plain text value.
py::object json_key_tag;

// A record's key: its values for the key fields, in order; lists and maps by their JSON text (keys
// sorted), since they cannot be hashed. Scalars compare as the interpreter compares them (1 == 1.0 == True).
py::tuple record_key(py::handle record, const py::list& fields, const py::object& dumps) {
  py::tuple key(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    py::object value = tw::map_get(record, fields[i]);
    if (PyList_Check(value.ptr()) || PyDict_Check(value.ptr())) value = py::make_tuple(json_key_tag, dumps(value));
    key[i] = value;
  }
  return key;
}

py::object json_key_dumps() {
  return py::module_::import("functools")
      .attr("partial")(py::module_::import("json").attr("dumps"), py::arg("ensure_ascii") = false,
                       py::arg("sort_keys") = true, py::arg("default") = py::module_::import("builtins").attr("str"));
}

py::list remove_duplicates(py::object self, py::object data_arg, py::object drop_dup_on) {
  py::list data = tw::require_exact_list(data_arg, "data");
  py::object keys = key_fields(data, drop_dup_on);
  globals.log("info", "Removing duplicates based on fields: ", keys);
  py::list fields(keys);
  py::object dumps = json_key_dumps();
  CyclicGcPause pause;  // one new key tuple per record, none of them in a cycle
  py::set seen;
  py::list unique;
  for (py::handle record : data) {
    py::tuple key = record_key(record, fields, dumps);
    if (seen.contains(key)) continue;
    seen.add(key);
    unique.append(record);
  }
  const std::size_t removed = data.size() - unique.size();
  if (removed > 0) globals.log("info", "Removed ", removed, " duplicate records");
  return unique;
}

py::object remove_db_duplicates(py::object self, py::object data_arg, py::object drop_dup_on) {
  py::list data = tw::require_exact_list(data_arg, "data");
  return with_cursor(
      self,
      [&](const py::object& cursor) -> py::object {
        py::list fields(key_fields(data, drop_dup_on));
        py::list conditions;
        for (py::handle field : fields)
          conditions.append(sql_text("{} = %s").attr("format")(formatted_identifier(field)));
        py::object query =
            sql_text("SELECT EXISTS (SELECT 1 FROM {} WHERE {})")
                .attr("format")(formatted_table(self.attr("config")), sql_text(" AND ").attr("join")(conditions));
        ValueAdapter adapt;
        py::list fresh;
        long long db_duplicates = 0;
        for (py::handle record : data) {
          py::list params;
          for (py::handle field : fields) params.append(adapt(tw::map_get(record, field)));
          cursor.attr("execute")(query, params);
          if (tw::truth(py::tuple(cursor.attr("fetchone")())[0])) {
            ++db_duplicates;
          } else {
            fresh.append(record);
          }
        }
        if (db_duplicates > 0) globals.log("info", "Removed ", db_duplicates, " records already in database");
        return std::move(fresh);
      },
      [&](py::error_already_set& e) -> py::object {
        globals.log("warning", "Could not check database for duplicates: ", e.value());
        // The failed query aborted the transaction; the insert that follows needs a clean one.
        rollback_quietly(self);
        return std::move(data);
      });
}

// The insert columns (every key of the batch, in ascending order) and one tuple of adapted values per
// record, None where a record lacks the column.
void insert_rows(const py::list& data, py::list* columns_out, py::list* values_out) {
  CyclicGcPause pause;
  py::set all_columns;
  for (py::handle record : data) {
    if (PyDict_CheckExact(record.ptr())) {
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(record.ptr(), &pos, &key, &value))
        if (PySet_Add(all_columns.ptr(), key) < 0) throw py::error_already_set();
    } else {
      for (py::handle key : record.attr("keys")()) all_columns.add(key);
    }
  }
  py::list columns = py::module_::import("builtins").attr("sorted")(all_columns);
  ValueAdapter adapt;
  const std::size_t width = columns.size();
  py::tuple records(data);  // a record's get() may run Python code; the batch stays as it was
  py::list values(records.size());
  for (std::size_t r = 0; r < records.size(); ++r) {
    py::handle record = PyTuple_GET_ITEM(records.ptr(), static_cast<Py_ssize_t>(r));
    PyObject* row = PyTuple_New(static_cast<Py_ssize_t>(width));
    if (!row) throw py::error_already_set();
    PyList_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(r), row);  // owned by the list from here on
    for (std::size_t i = 0; i < width; ++i) {
      py::handle column = PyList_GET_ITEM(columns.ptr(), static_cast<Py_ssize_t>(i));
      PyTuple_SET_ITEM(row, static_cast<Py_ssize_t>(i), adapt(tw::map_get(record, column)).release().ptr());
    }
  }
  *columns_out = std::move(columns);
  *values_out = std::move(values);
}

py::object insert_batch(py::object self, py::object data_arg) {
  py::list data = tw::require_exact_list(data_arg, "data");
  return with_cursor(
      self,
      [&](const py::object& cursor) -> py::object {
        py::list columns, values;
        insert_rows(data, &columns, &values);
        py::list names;
        for (py::handle column : columns) names.append(formatted_identifier(column));
        py::object config = self.attr("config");
        py::object statement =
            sql_text("\n            INSERT INTO {schema}.{table} ({columns}) VALUES %s\n            ")
                .attr("format")(py::arg("schema") = formatted_identifier(config.attr("schema")),
                                py::arg("table") = formatted_identifier(config.attr("table")),
                                py::arg("columns") = sql_text(", ").attr("join")(names));
        globals.get("execute_values")(cursor, statement, values);
        self.attr("_connection").attr("commit")();
        // The rows sent, all committed: the cursor's own count covers only the last page of 100.
        py::int_ rows_inserted(values.size());
        globals.log("debug", "Inserted ", rows_inserted, " rows");
        return std::move(rows_inserted);
      },
      [&](py::error_already_set& e) -> py::object {
        rollback(self);
        raise_database_error("Batch insert failed: ", e);
      });
}

// The column type for a value: integers by the range they need, lists and maps as JSONB, the rest as TEXT.
const char* type_word(py::handle value) {
  PyObject* v = value.ptr();
  if (PyBool_Check(v)) return "BOOLEAN";
  if (PyLong_Check(v)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) return "NUMERIC";
    return n >= INT32_MIN && n <= INT32_MAX ? "INTEGER" : "BIGINT";
  }
  if (PyFloat_Check(v)) return "DOUBLE PRECISION";
  if (PyDict_Check(v) || PyList_Check(v)) return "JSONB";
  return "TEXT";
}

py::str infer_type(py::object self, py::object value) {
  return py::str(type_word(value));
}

// "<name> <TYPE>" for a new column; the type word is one of the fixed words above, never outside text.
py::object column_definition(py::handle name, const char* type) {
  return sql_text("{} {}").attr("format")(identifier(name), sql_text(type));
}

void create_table(py::object self, py::object cursor, py::object sample) {
  py::dict record = tw::require_exact_dict(sample, "sample_record");
  py::list definitions;
  for (auto item : record) definitions.append(column_definition(item.first, type_word(item.second)));
  cursor.attr("execute")(
      sql_text("CREATE TABLE {} (id SERIAL PRIMARY KEY, {})")
          .attr("format")(qualified_table(self.attr("config")), sql_text(", ").attr("join")(definitions)));
}

void add_missing_columns(py::object self, py::object cursor, py::object sample) {
  py::dict record = tw::require_exact_dict(sample, "sample_record");
  py::object config = self.attr("config");
  cursor.attr("execute")(
      sql_text("SELECT column_name FROM information_schema.columns WHERE table_schema = %s AND table_name = %s"),
      py::make_tuple(config.attr("schema"), config.attr("table")));
  py::set existing;
  for (py::handle row : cursor.attr("fetchall")()) existing.add(py::tuple(py::reinterpret_borrow<py::object>(row))[0]);
  for (auto item : record) {
    if (existing.contains(item.first)) continue;
    const char* type = type_word(item.second);
    cursor.attr("execute")(sql_text("ALTER TABLE {} ADD COLUMN {}")
                               .attr("format")(qualified_table(config), column_definition(item.first, type)));
    globals.log("debug", "Added column ", item.first, " (", type, ")");
  }
}

void ensure_schema(py::object self, py::object sample) {
  py::dict record = tw::require_exact_dict(sample, "sample_record");
  with_cursor(
      self,
      [&](const py::object& cursor) -> py::object {
        py::object config = self.attr("config");
        py::str name = join_text({config.attr("schema"), py::str("."), config.attr("table")});
        if (!table_exists(self, cursor)) {
          self.attr("_create_table")(cursor, record);
          globals.log("info", "Created table ", name);
        } else {
          self.attr("_add_missing_columns")(cursor, record);
          globals.log("debug", "Aligned schema for table ", name);
        }
        self.attr("_connection").attr("commit")();
        return py::none();
      },
      [&](py::error_already_set& e) -> py::object {
        rollback(self);
        raise_database_error("Schema operation failed: ", e);
      });
}

// The record the table is aligned to: every key of the batch in first-seen order, so keys that only later
// records carry get their column too. The first record's keys keep its values; the others take their
// first value that is not None.
py::object batch_sample(const py::list& data) {
  py::object first = data[0];
  if (!PyDict_CheckExact(first.ptr())) return first;  // refused by the schema step
  py::dict sample = py::reinterpret_borrow<py::dict>(first).attr("copy")();
  for (std::size_t i = 1; i < data.size(); ++i) {
    py::handle record = data[i];
    if (!PyDict_CheckExact(record.ptr())) continue;  // the insert reports it
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(record.ptr(), &pos, &key, &value)) {
      PyObject* held = PyDict_GetItemWithError(sample.ptr(), key);
      if (!held) {
        if (PyErr_Occurred()) throw py::error_already_set();
        if (PyDict_SetItem(sample.ptr(), key, value) < 0) throw py::error_already_set();
      } else if (held == Py_None && value != Py_None && !PyDict_Contains(first.ptr(), key)) {
        if (PyDict_SetItem(sample.ptr(), key, value) < 0) throw py::error_already_set();
      }
    }
  }
  return std::move(sample);
}

// Every name a write would put into a statement: the table, each key of the batch and, with de-duplication,
// the key fields named (one text or a list or tuple of them; no other iterable is consumed here).
void refuse_unusable_names(const py::object& config, const py::list& data, bool drop_dup, py::handle drop_dup_on) {
  refuse_unusable_table(config);
  for (py::handle record : data) {
    if (!PyDict_CheckExact(record.ptr())) continue;  // refused by the step that reads it
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(record.ptr(), &pos, &key, &value)) refuse_unusable_name(key, "column name");
  }
  if (!drop_dup) return;
  if (PyList_Check(drop_dup_on.ptr()) || PyTuple_Check(drop_dup_on.ptr())) {
    for (py::handle field : py::tuple(py::reinterpret_borrow<py::object>(drop_dup_on)))
      refuse_unusable_name(field, "drop_dup_on field");
  } else {
    refuse_unusable_name(drop_dup_on, "drop_dup_on field");
  }
}

py::object write(py::object self, py::object result, py::object drop_dup_arg, py::object drop_dup_on) {
  py::list given = tw::require_exact_list(result, "result");
  const bool drop_dup = tw::truth(drop_dup_arg);
  if (given.empty()) {
    globals.log("warning", "No data to write");
    return py::int_(0);
  }
  py::object config = self.attr("config");
  globals.log("info", "Writing data to ", config.attr("db"), ".", config.attr("table"));
  auto steps = [&]() -> py::object {
    refuse_unusable_names(config, given, drop_dup, drop_dup_on);
    self.attr("_connect")();
    py::object data = given;
    if (drop_dup) data = self.attr("_remove_duplicates")(data, drop_dup_on);
    if (tw::truth(data)) {
      self.attr("_ensure_schema")(batch_sample(data));
      if (drop_dup) data = self.attr("_remove_db_duplicates")(data, drop_dup_on);
    }
    if (!tw::truth(data)) {
      globals.log("info", "No new data to insert after deduplication");
      return py::int_(0);
    }
    py::int_ rows_written(self.attr("_insert_batch")(data));
    globals.log("info", "Successfully wrote ", rows_written, " records");
    return std::move(rows_written);
  };
  return public_operation(self, "Failed to write to database: ", "Database write operation failed: ", steps);
}

}  // namespace

void register_results_writer(py::module_& m) {
  json_key_tag = py::module_::import("builtins").attr("object")();
  m.attr("_json_key_tag") = json_key_tag;  // kept alive by the module
  tw::ClassBuilder(m, "PostgreSQLAdapter", py::make_tuple(m.attr("DatabaseAdapter")),
                   "Writes lists of records into one PostgreSQL table whose columns follow the records' keys.\n\n"
                   "Each write opens its own connection and closes it at the end; failures are DatabaseError\n"
                   "with the driver's message and the original error as the cause, and a failed batch leaves\n"
                   "none of its rows stored.")
      .def_init(&init_adapter, py::arg("config"))
      .def(
          "_connect", [](py::object self) { connect(std::move(self), "Failed to connect to database: "); },
          "Open the connection from the configured fields.")
      .def("close", &close, "Close the held connection, if any.")
      .def("write", &write, py::arg("result"), py::arg("drop_dup") = false, py::arg("drop_dup_on") = py::none(),
           "Store `result` (a list of dicts); the number of rows written.")
      .def("_ensure_schema", &ensure_schema, py::arg("sample_record"),
           "Create the table, or add the columns it lacks, for the keys of `sample_record`; committed.")
      .def("_create_table", &create_table, py::arg("cursor"), py::arg("sample_record"))
      .def("_add_missing_columns", &add_missing_columns, py::arg("cursor"), py::arg("sample_record"))
      .def("_infer_type", &infer_type, py::arg("value"),
           "BOOLEAN, INTEGER, BIGINT, NUMERIC, DOUBLE PRECISION, JSONB or TEXT for `value`.")
      .def("_remove_duplicates", &remove_duplicates, py::arg("data"), py::arg("drop_dup_on"),
           "The first record of each key, in batch order.")
      .def("_remove_db_duplicates", &remove_db_duplicates, py::arg("data"), py::arg("drop_dup_on"),
           "The records whose key has no row in the table; all of them when the check fails.")
      .def("_insert_batch", &insert_batch, py::arg("data"),
           "Insert every record in one transaction; the number of rows inserted.")
      .finish();
}

}  // namespace postgresql
