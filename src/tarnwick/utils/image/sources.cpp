// Article image sources for the download cache, and chat image parts from a URL, a data URL or a file.
#include "image.hpp"

#include <cstdint>

namespace image {

namespace {

bool starts_with(const py::str& text, const char* prefix) {
  return tw::truth(text.attr("startswith")(prefix));
}

py::str normalize_url(py::object u) {
  if (u.is_none()) return py::str("");
  py::str text = tw::strip(tw::require_text(u, "u"));
  if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return text;
  if (starts_with(text, "//")) return py::str("https:") + text;
  return text;
}

bool is_http_url_simple(py::object u) {
  py::str text = tw::require_text(u, "u");
  bool web = false;
  tw::try_ordinary([&] {
    py::object scheme = call("urlsplit", text).attr("scheme");
    web = scheme.equal(py::str("http")) || scheme.equal(py::str("https"));
  });
  return web;
}

// "^https?://" matched case-insensitively, as the interpreter's regular expressions fold letters: "s"
// also matches U+017F (long s).
bool is_http_url_strict(py::object s) {
  py::str text = tw::strip(tw::require_text(s, "s"));
  return tw::visit_text(text, [](const auto* c, std::size_t n) {
    auto letter = [&](std::size_t i, char lower) {
      const std::uint32_t u = c[i];
      return u == static_cast<unsigned char>(lower) || u == static_cast<unsigned char>(lower - 32) ||
             (lower == 's' && u == 0x17F);
    };
    if (n < 7 || !letter(0, 'h') || !letter(1, 't') || !letter(2, 't') || !letter(3, 'p')) return false;
    std::size_t i = 4;
    if (letter(i, 's')) ++i;
    return n >= i + 3 && c[i] == ':' && c[i + 1] == '/' && c[i + 2] == '/';
  });
}

py::list filter_image_urls_from_list(py::object urls) {
  py::list result;
  if (urls.is_none()) return result;
  py::list items = tw::require_list(urls, "urls");
  py::set taken;
  for (py::handle item : items) {
    py::str text = PyUnicode_Check(item.ptr()) ? py::reinterpret_borrow<py::str>(item) : py::str(item);
    py::str url = call("_normalize_url", text);
    if (PyUnicode_GET_LENGTH(url.ptr()) == 0 || starts_with(url, "data:")) continue;
    if (!tw::truth(call("_is_http_url_simple", url))) continue;
    if (taken.contains(url)) continue;
    taken.add(url);
    result.append(url);
  }
  return result;
}

py::list collect_article_image_sources_from_list(py::object article_rec) {
  tw::require_mapping(article_rec, "article_rec");
  py::object images = article_rec.attr("get")("images");
  py::list texts;
  if (tw::truth(images)) {
    for (py::handle item : images)
      if (PyUnicode_Check(item.ptr())) texts.append(item);
  }
  py::list records;
  for (py::handle url : call("_filter_image_urls_from_list", texts)) {
    py::dict record;
    record["url"] = url;
    record["origin"] = "list";
    records.append(record);
  }
  return records;
}

// The subtype of the data URL from the file name alone: its extension (leading dots belong to the name).
py::str subtype_for(const py::str& path) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(path.ptr());
  const Py_ssize_t slash = PyUnicode_FindChar(path.ptr(), '/', 0, n, -1);
  const Py_ssize_t name = slash < 0 ? 0 : slash + 1;
  const Py_ssize_t dot = PyUnicode_FindChar(path.ptr(), '.', name, n, -1);
  bool has_extension = false;
  for (Py_ssize_t i = name; dot >= 0 && i < dot; ++i)
    if (PyUnicode_READ_CHAR(path.ptr(), i) != '.') has_extension = true;
  if (!has_extension) return py::str("jpg");
  py::str ext = tw::substring(path, static_cast<std::size_t>(dot) + 1, static_cast<std::size_t>(n)).attr("lower")();
  for (const char* known : {"jpg", "jpeg", "png", "webp", "gif", "bmp"})
    if (ext.equal(py::str(known))) return ext;
  return py::str("jpeg");
}

py::str encode_image_to_data_url(py::object path) {
  py::str text = tw::require_text(path, "path");
  const std::string prefix = "data:image/" + tw::utf8(subtype_for(text)) + ";base64,";
  py::object file = globals.get("io").attr("open")(text, "rb");
  py::object data;
  try {
    data = file.attr("read")();
  } catch (...) {
    tw::try_ordinary([&] { file.attr("close")(); });
    throw;
  }
  file.attr("close")();
  return base64_text(prefix.data(), prefix.size(), tw::require_bytes(data, "data"));
}

py::dict image_part(const py::object& url) {
  py::dict image_url;
  image_url["url"] = url;
  image_url["detail"] = "high";
  py::dict part;
  part["type"] = "image_url";
  part["image_url"] = image_url;
  return part;
}

py::dict prepare_image_part(py::object image_url_or_path) {
  py::str given = tw::require_text(image_url_or_path, "image_url_or_path");
  py::str s = tw::strip(given);
  if (tw::truth(call("_is_http_url_strict", s)) || starts_with(s, "data:image/")) return image_part(s);
  if (tw::truth(globals.get("os").attr("path").attr("exists")(s)))
    return image_part(call("_encode_image_to_data_url", s));
  tw::raise_error(PyExc_ValueError, py::str("无效的图片输入：") + given);
}

}  // namespace

void register_sources(py::module_& m) {
  m.def("_normalize_url", &normalize_url, py::arg("u"),
        "u trimmed (None: \"\"); a protocol-relative address gets \"https:\" in front.");
  m.def("_is_http_url_simple", &is_http_url_simple, py::arg("u"),
        "True when urlsplit(u) finds the scheme http or https.");
  m.def("_is_http_url_strict", &is_http_url_strict, py::arg("s"),
        "True when s, trimmed, begins with http:// or https:// (any letter case).");
  m.def("_filter_image_urls_from_list", &filter_image_urls_from_list, py::arg("urls"),
        "The http(s) URLs of the list, normalised, without data URLs, each once in first-seen order.");
  m.def("_collect_article_image_sources_from_list", &collect_article_image_sources_from_list, py::arg("article_rec"),
        "{\"url\": ..., \"origin\": \"list\"} for each usable URL of the record's \"images\".");
  m.def("_encode_image_to_data_url", &encode_image_to_data_url, py::arg("path"),
        "The file's bytes as a base64 data URL whose image subtype comes from the file name's extension.");
  m.def("_prepare_image_part", &prepare_image_part, py::arg("image_url_or_path"),
        "A chat image part (detail \"high\") for an http(s) URL, an image data URL or an existing local file.");
}

}  // namespace image
