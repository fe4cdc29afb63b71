// More products on the furniture-shop lists: the XXXLutz load-more link with a page= address, and the
// Venture Design and VIG page-number rewrite, which pushes the next address into the history (nothing is
// loaded; the shop's own scripts may react to it). Each answers whether the next page was asked for.
#include "quillet.hpp"
#include "tarnwick_crawler_strategies_quillet_js.hpp"

#include <utility>

namespace quillet {
// This file's own names: the module is compiled as one unit, and its files name their tables alike.
namespace load_more_parts {
namespace {

// A pause setting in milliseconds; a negative one is none, so a pause never fails after the page moved on.
long long wait_setting(const py::dict& p, const char* key, long long fallback) {
  py::int_ ms = tw::param_int(tw::param_or(p, key, py::int_(fallback)), key);
  return tw::clamp_int(ms, 0, kWaitLimitMs);
}

bool load_more_xxxlutz(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params, "p");
  const long long wait_ms = wait_setting(p, "wait_after_click", 3000);
  bool clicked = false;
  tw::try_ordinary([&] {
    py::object report = ctx.attr("browser").attr("eval_js")(py::str(tw::js::load_more_xxxlutz));
    // Anything but a map (a list an adapter hands back, say) is no click.
    clicked = tw::truth(report) && PyDict_Check(report.ptr()) && tw::truth(report.attr("get")("success"));
  });
  if (!clicked) return false;
  tw::sleep_ms(globals, static_cast<double>(wait_ms));
  return true;
}

// --- the page-number rewrite ---------------------------------------------------------------------------

struct PageParam {
  const char* name;  // "page" or "p"
  const char* wait_key;
  long long default_wait_ms;
  bool scroll_to_bottom;
  py::object (*fallback)(const py::str& address);
};

py::module_ url_parse() {
  return py::module_::import("urllib.parse");
}

// The address with N set to its next number: the query rebuilt from the first value of every name, blank
// pairs dropped, exactly as urllib.parse reads and writes it.
py::object advanced(const py::str& address, const char* name) {
  py::module_ up = url_parse();
  py::tuple parts = up.attr("urlparse")(address);
  py::dict query = up.attr("parse_qs")(parts[4]);
  py::object next = py::int_(2);
  if (query.contains(name)) {
    // int() of the first value; what it cannot read leaves 2.
    tw::try_ordinary([&] { next = py::int_(query[name][py::int_(0)]) + py::int_(1); });
  }
  query[name] = py::make_tuple(py::str(next));
  py::dict first_values;
  for (auto item : query) first_values[item.first] = item.second[py::int_(0)];
  py::str new_query = up.attr("urlencode")(first_values);
  return up.attr("urlunparse")(py::make_tuple(parts[0], parts[1], parts[2], parts[3], new_query, parts[5]));
}

py::str appended(const py::str& address, const char* name) {
  const bool has_query = tw::truth(address.attr("__contains__")("?"));
  return tw::join_text({address, py::str(has_query ? "&" : "?"), py::str(name), py::str("=2")});
}

py::object venture_fallback(const py::str& address) {
  return appended(address, "page");
}

// VIG: the digits after every ?p= or &p= become the first such number plus one.
py::object vig_fallback(const py::str& address) {
  if (!tw::truth(address.attr("__contains__")("p="))) return appended(address, "p");
  py::object rewritten;
  if (tw::try_ordinary([&] {
        py::module_ re = py::module_::import("re");
        py::object match = re.attr("search")(R"([?&]p=(\d+))", address);
        py::int_ next = match.is_none() ? py::int_(2) : py::int_(py::int_(match.attr("group")(1)) + py::int_(1));
        rewritten = re.attr("sub")(R"(([?&]p=)\d+)", tw::join_text({py::str("\\g<1>"), next}), address);
      }))
    return rewritten;
  return appended(address, "p");
}

// The address as a single-quoted script literal: backslashes doubled first, then the quote and the line
// breaks escaped, so nothing in the address can end the literal.
py::str quoted(py::object address) {
  for (const auto& [from, to] : {std::pair<const char*, const char*>{"\\", "\\\\"},
                                 {"'", "\\'"},
                                 {"\r", "\\r"},
                                 {"\n", "\\n"},
                                 {"\u2028", "\\u2028"},
                                 {"\u2029", "\\u2029"}})
    address = address.attr("replace")(from, to);
  return address;
}

bool load_more_by_page(const PageParam& site, py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params, "p");
  const long long wait_ms = wait_setting(p, site.wait_key, site.default_wait_ms);
  py::object browser = ctx.attr("browser");
  py::object snap = browser.attr("get_saffrel")(py::arg("html") = false, py::arg("dom") = false);
  py::object address = tw::truth(snap) ? snap.attr("get")("url", "") : py::str("");
  if (!PyUnicode_Check(address.ptr()) || !tw::truth(address)) return false;
  py::str current = py::reinterpret_borrow<py::str>(address);

  py::object next;
  if (!tw::try_ordinary([&] { next = advanced(current, site.name); })) next = site.fallback(current);
  return tw::try_ordinary([&] {
    browser.attr("eval_js")(
        tw::join_text({py::str("window.history.pushState({}, '', '"), quoted(next), py::str("');")}));
    if (site.scroll_to_bottom)
      browser.attr("eval_js")("window.scrollTo({top: document.body.scrollHeight, behavior:'instant'})");
    tw::sleep_ms(globals, static_cast<double>(wait_ms));
  });
}

const PageParam kVenture{"page", "wait_after", 2000, false, &venture_fallback};
const PageParam kVig{"p", "wait_after_click", 3000, true, &vig_fallback};

}  // namespace
}  // namespace load_more_parts

void register_load_more(py::module_& m) {
  using namespace load_more_parts;
  m.def("op_load_more_via_url_param_xxxlutz", &load_more_xxxlutz, py::arg("ctx"), py::arg("p"),
        "Click the XXXLutz load-more link whose address holds page=, then pause; False when there is none.");
  m.def(
      "op_load_more_via_url_param_venture",
      [](py::object ctx, py::object p) { return load_more_by_page(kVenture, ctx, p); }, py::arg("ctx"), py::arg("p"),
      "Push the address with its next `page` into the history, then pause; False without an address.");
  m.def(
      "op_load_more_via_url_param_vig", [](py::object ctx, py::object p) { return load_more_by_page(kVig, ctx, p); },
      py::arg("ctx"), py::arg("p"),
      "Push the address with its next `p` into the history, jump to the bottom, then pause; False without an address.");
}

}  // namespace quillet
