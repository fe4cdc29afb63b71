// The site list extractors: one card script per site, evaluated once in the page, its records stored in the
// run's scratchpad and returned. A failed evaluation is logged and gives an empty list, never an error.
#include "quillet.hpp"
#include "tarnwick_crawler_strategies_quillet_js.hpp"

#include <string>

namespace quillet {
// This file's own names: the module is compiled as one unit, and its files name their tables alike.
namespace extractors_parts {
namespace {

struct Site {
  const char* function;  // also the bracketed name of its messages
  const char* label;     // the site word of the first message
  const char* script;
  long long default_limit;
  const char* default_key;
};

// The checked arguments of every extractor: the limit as an int, the key as text.
struct Request {
  py::int_ limit;
  py::str key;
};

Request check(py::handle item_limit, py::handle save_as) {
  return Request{tw::truncate_to_int(item_limit, "item_limit"), tw::require_text(save_as, "save_as")};
}

void log_start(const Site& site, const Request& request) {
  globals.log("info", "[", site.function, "] Extracting up to ", request.limit, " ", site.label, " items...");
}

// The script's value; a failure is logged and counts as no value.
py::object evaluate(const Site& site, const py::object& ctx, const std::string& script) {
  py::object value = py::none();
  py::object error;
  if (!tw::try_ordinary([&] { value = ctx.attr("browser").attr("eval_js")(script); }, &error)) {
    globals.log("error", "[", site.function, "] JS exec failed: ", tw::error_text(error));
    return py::none();
  }
  return value;
}

void store(const py::object& ctx, const Request& request, const py::list& items) {
  ctx.attr("scratchpad")[request.key] = items;
}

void log_count(const Site& site, const py::list& items) {
  globals.log("info", "[", site.function, "] extracted=", py::len(items));
}

std::string limit_text(const Request& request) {
  return tw::utf8(request.limit);
}

// --- the seven card-script sites: the script's list is the result, untouched -----------------------------

py::list card_frame(const Site& site, py::object ctx, py::object item_limit, py::object save_as) {
  const Request request = check(item_limit, save_as);
  log_start(site, request);
  const std::string script =
      tw::fill_script(site.script, {{"/*__CARD_HELPERS__*/", tw::js::card_helpers}, {"%d", limit_text(request)}});
  py::list items;
  py::object error;
  const bool ok = tw::try_ordinary(
      [&] {
        py::object value = ctx.attr("browser").attr("eval_js")(script);
        if (tw::truth(value) && PyList_Check(value.ptr())) items = py::reinterpret_borrow<py::list>(value);
      },
      &error);
  if (!ok) globals.log("error", "[", site.function, "] JS exec failed: ", tw::error_text(error));
  log_count(site, items);
  store(ctx, request, items);
  return items;
}

const Site kJD{"extract_jd_list_items", "JD", tw::js::jd_cards, 50, "jd_list_items"};
const Site kTB{"extract_tb_list_items", "TB", tw::js::tb_cards, 50, "tb_list_items"};
const Site kXHS{"extract_xhs_list_items", "XHS", tw::js::xhs_cards, 50, "xhs_list_items"};
const Site kJYSK{"extract_jysk_list_items", "JYSK", tw::js::jysk_cards, 50, "jysk_list_items"};
const Site kXXXLutz{"extract_xxxlutz_list_items", "XXXLutz", tw::js::xxxlutz_cards, 50, "xxxlutz_list_items"};
const Site kVenture{"extract_venture_list_items", "VentureDesign", tw::js::venture_cards, 200, "venture_list_items"};
const Site kVig{"extract_vig_list_items", "VigFurniture", tw::js::vig_cards, 100, "vig_list_items"};
const Site kAmazon{"extract_amazon_list_items", "Amazon", tw::js::amazon_cards, 60, "amazon_list_items"};
const Site kDY{"extract_dy_list_items", "DY", tw::js::dy_cards, 50, "dy_list_items"};

// --- Amazon and Douyin: records rebuilt in fixed key orders, links made absolute ----------------------------

std::string joined_script(const Site& site, const Request& request) {
  return tw::fill_script(site.script, {{"/*__MAX_ITEMS__*/0", limit_text(request)}});
}

// The address of the open page from a snapshot without markup; anything but a map gives "".
py::object page_address(const py::object& ctx) {
  py::object snap = ctx.attr("browser").attr("get_saffrel")(py::arg("html") = false, py::arg("dom") = false);
  if (!tw::truth(snap) || !PyDict_Check(snap.ptr())) return py::str("");
  return snap.attr("get")("url", "");
}

// The script's list; no value, or anything but a list, is an empty one.
py::list as_list(py::handle value) {
  if (value && !value.is_none() && tw::truth(value) && PyList_Check(value.ptr()))
    return py::reinterpret_borrow<py::list>(value);
  return py::list();
}

// The link resolved against the page; a link urljoin cannot read stays as the page gave it.
py::object absolute_link(const py::object& base, const py::object& link) {
  py::object resolved = link;
  tw::try_ordinary([&] { resolved = globals.get("urljoin")(base, link); });
  return resolved;
}

py::list amazon_items(py::object ctx, py::object item_limit, py::object save_as) {
  const Site& site = kAmazon;
  const Request request = check(item_limit, save_as);
  log_start(site, request);
  py::list raw = as_list(evaluate(site, ctx, joined_script(site, request)));
  py::object base = py::str("");
  tw::try_ordinary([&] {
    py::object address = page_address(ctx);
    base = tw::truth(address) ? address : py::str("");
  });
  py::list items;
  for (py::handle element : raw) {
    if (!PyDict_Check(element.ptr())) continue;
    py::dict card = py::reinterpret_borrow<py::dict>(element);
    py::object link = card.attr("get")("link");
    if (!tw::truth(link)) link = py::str("");
    if (tw::truth(link)) link = absolute_link(base, link);
    py::dict record;
    auto copy = [&](const char* key) { record[key] = card.attr("get")(key, ""); };
    copy("asin");
    copy("title");
    record["link"] = link;
    for (const char* key : {"cover", "price", "rating", "rating_count", "badge", "delivery", "coupon"}) copy(key);
    record["is_prime"] = py::bool_(tw::truth(card.attr("get")("is_prime")));
    items.append(record);
  }
  log_count(site, items);
  store(ctx, request, items);
  return items;
}

py::list dy_items(py::object ctx, py::object item_limit, py::object save_as) {
  const Site& site = kDY;
  const Request request = check(item_limit, save_as);
  log_start(site, request);
  py::object value = evaluate(site, ctx, joined_script(site, request));
  py::list raw;
  if (tw::truth(value)) {
    if (PyList_Check(value.ptr())) {
      raw = py::reinterpret_borrow<py::list>(value);
    } else {
      globals.log("warning", "[", site.function, "] JS returned non-list, wrapping to list");
      raw.append(value);
    }
  }
  // Unlike Amazon, a page address the adapter cannot give is the caller's failure.
  py::object base = page_address(ctx);
  py::list items;
  for (py::handle element : raw) {
    if (!PyDict_Check(element.ptr())) continue;
    py::dict card = py::reinterpret_borrow<py::dict>(element);
    auto field = [&](const char* key) -> py::object {
      py::object v = card.attr("get")(key);
      return tw::truth(v) ? v : py::str("");
    };
    py::object relative = field("link");
    py::object link = py::str("");
    if (PyUnicode_Check(relative.ptr()) && tw::truth(relative)) link = absolute_link(base, relative);
    py::dict record;
    for (const char* key : {"title", "author", "likes", "cover", "publish_time", "duration", "content_type"})
      record[key] = field(key);
    record["link"] = link;
    record["rawText"] = field("rawText");
    items.append(record);
  }
  store(ctx, request, items);
  log_count(site, items);
  return items;
}

template <const Site& S>
py::list card_extractor(py::object ctx, py::object item_limit, py::object save_as) {
  return card_frame(S, ctx, item_limit, save_as);
}

void def_extractor(py::module_& m, const Site& site, py::list (*f)(py::object, py::object, py::object),
                   const char* doc) {
  m.def(site.function, f, py::arg("ctx"), py::arg("item_limit") = site.default_limit,
        py::arg("save_as") = site.default_key, doc);
}

}  // namespace
}  // namespace extractors_parts

void register_extractors(py::module_& m) {
  using namespace extractors_parts;
  def_extractor(m, kJD, &card_extractor<kJD>,
                "The JD result cards of the open page (at most `item_limit` examined), stored under `save_as`.");
  def_extractor(m, kTB, &card_extractor<kTB>,
                "The Taobao cards of the open page, new card layout first, stored under `save_as`.");
  def_extractor(m, kXHS, &card_extractor<kXHS>, "The Xiaohongshu note cards of the open page, stored under `save_as`.");
  def_extractor(m, kJYSK, &card_extractor<kJYSK>, "The JYSK product teasers of the open page, stored under `save_as`.");
  def_extractor(m, kXXXLutz, &card_extractor<kXXXLutz>,
                "The XXXLutz product tiles of the open page, stored under `save_as`.");
  def_extractor(m, kVenture, &card_extractor<kVenture>,
                "The Venture Design product articles of the open page, stored under `save_as`.");
  def_extractor(m, kVig, &card_extractor<kVig>,
                "The VIG Furniture product items of the open page, stored under `save_as`.");
  def_extractor(m, kAmazon, &amazon_items,
                "The organic Amazon results of the open page, one per ASIN, links absolute, stored under `save_as`.");
  def_extractor(m, kDY, &dy_items,
                "The Douyin content cards of the open page, links absolute, stored under `save_as`.");
}

}  // namespace quillet
